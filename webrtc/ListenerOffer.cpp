/*
 * Collects a listener's offer from the peer connection's callbacks and sends it exactly once.
 * Description and candidates go under candidatesMutex, and the relay flag is atomic.
 * handleGatheringState uploads on Complete, and runGatheringTimeout uploads once its waits end.
 * Whichever path first exchanges offerUploaded to true decides whether the other one uploads.
 */
#include "webrtc/ListenerOffer.h"

#include "core/Log.h"
#include "webrtc/LogText.h"

using webrtclog::utf8;

namespace
{
constexpr int gatheringComplete = 2;

void replaceAll (std::string& text, const std::string& from, const std::string& to)
{
    // The search resumes after the inserted text, so a replacement containing the pattern is not
    // matched again. Each "opus/48000/1" becomes "opus/48000/2".
    for (auto at = text.find (from); at != std::string::npos; at = text.find (from, at + to.size()))
        text.replace (at, from.size(), to);
}
} // namespace

ListenerOffer::ListenerOffer (juce::String listenerId, Upload uploadFunction)
    : id (std::move (listenerId)), upload (std::move (uploadFunction))
{
}

void ListenerOffer::handleLocalDescription (const std::string& sdp)
{
    // Browsers decode Opus as mono unless the offer announces two channels.
    auto stereo = sdp;
    replaceAll (stereo, "opus/48000/1", "opus/48000/2");
    {
        const std::lock_guard lock (candidatesMutex);
        pendingOfferSdp = std::move (stereo);
    }
    logMessage ("WebRTC: onLocalDescription fired for " + id + " (sdp " + juce::String (sdp.size()) +
                " bytes)");
}

void ListenerOffer::handleLocalCandidate (const std::string& candidate)
{
    {
        const std::lock_guard lock (candidatesMutex);
        gatheredCandidates.push_back (candidate);
    }
    // The exchange makes only the first relay candidate log.
    if (candidate.find (" typ relay") != std::string::npos && ! hasRelay.exchange (true))
        logMessage ("WebRTC: relay candidate obtenido para " + id);
}

void ListenerOffer::handleGatheringState (int state)
{
    logMessage ("WebRTC: onGatheringStateChange for " + id + " state=" + juce::String (state));
    if (state != gatheringComplete)
        return;

    const auto sdp = offerSdp();
    // The flag is exchanged before the SDP is checked, so from here on the time-out path treats
    // the upload as taken. A repeat Complete with SDP present returns here.
    const bool alreadyUploaded = offerUploaded.exchange (true);
    if (alreadyUploaded && ! sdp.empty())
        return;

    if (sdp.empty())
    {
        logError (utf8 ("WebRTC: gathering complete for ") + id +
                  utf8 (" but pendingOfferSdp is empty — onLocalDescription never fired"));
        return;
    }

    const auto copied = candidates();
    logMessage ("WebRTC: gathering complete for listener " + id + ", uploading offer (" +
                juce::String (static_cast<int> (copied.size())) +
                " candidates, relay=" + (hasRelay.load() ? "1" : "0") + ")");
    upload (id, sdp, copied);
}

void ListenerOffer::runGatheringTimeout (GatheringWait& wait)
{
    if (! wait.waitFor (firstWait))
        return;
    // Elapsed time in the grace loop: a relay arriving at 6.2 s ends the loop at 6500 ms, and with
    // no relay it ends at 15000 ms after twenty steps.
    auto elapsed = firstWait;

    if (! hasRelay.load() && ! offerUploaded.load())
    {
        logMessage ("WebRTC: " + id +
                    utf8 (" sin relay a los 5 s — se le da gracia hasta 15 s "
                          "antes de mandar la oferta"));
        for (;;)
        {
            if (! wait.waitFor (graceStep))
                return;
            elapsed += graceStep;
            if (offerUploaded.load() || hasRelay.load() || elapsed >= graceEnd)
                break;
        }
    }

    if (offerUploaded.load())
        return;

    std::string sdp;
    std::vector<std::string> copied;
    // SDP and candidates are copied under one lock, so the upload sees a single consistent state.
    copyOffer (sdp, copied);
    const bool relay = hasRelay.load();

    // Whole seconds: 15000 ms logs as 15.
    logMessage (utf8 ("WebRTC: plazo de recolección agotado para ") + id + " tras " +
                juce::String (static_cast<int> (elapsed.count() / 1000)) + utf8 (" s (sdp vacío=") +
                (sdp.empty() ? "1" : "0") + ", candidatos=" +
                juce::String (static_cast<int> (copied.size())) + ", relay=" + (relay ? "1" : "0") + ")");

    if (! relay && ! sdp.empty())
        logError ("WebRTC: " + id +
                  utf8 (" se queda SIN relay: este oyente no entrará desde detrás de un NAT "
                        "simétrico"));

    // Exchanged even when the SDP is empty, and only the first path to exchange it uploads.
    const bool alreadyUploaded = offerUploaded.exchange (true);
    if (sdp.empty())
    {
        logError (utf8 ("WebRTC: timeout-path skipping upload for ") + id +
                  utf8 (" — onLocalDescription never fired"));
        return;
    }
    if (alreadyUploaded)
        return;

    logMessage ("WebRTC: timeout-path uploading offer for listener " + id);
    upload (id, sdp, copied);
}

std::string ListenerOffer::offerSdp() const
{
    const std::lock_guard lock (candidatesMutex);
    return pendingOfferSdp;
}

std::vector<std::string> ListenerOffer::candidates() const
{
    const std::lock_guard lock (candidatesMutex);
    return gatheredCandidates;
}

void ListenerOffer::copyOffer (std::string& sdp, std::vector<std::string>& copiedCandidates) const
{
    const std::lock_guard lock (candidatesMutex);
    sdp = pendingOfferSdp;
    copiedCandidates = gatheredCandidates;
}
