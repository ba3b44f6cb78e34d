/*
 * Admits listeners of a streaming session in two stages. addListener rejects ids while not
 * streaming and ids that already exist. It then goes on to stage 2 with a fresh cached TURN body,
 * or fetches credentials in the background. addListenerStage2 builds the peer connection with its
 * send-only Opus track, wires the library callbacks to a ListenerOffer and to
 * handlePeerStateChange, and registers the record. It then starts the offer and the gathering
 * time-out thread. handlePeerStateChange keeps the connected count and schedules removal on
 * failure, and onListenerAnswer applies the listener's answer once.
 */
#include "webrtc/WebRTCManager.h"

#include "core/Log.h"
#include "webrtc/AnswerCandidates.h"
#include "webrtc/IceServers.h"
#include "webrtc/LogText.h"
#include "webrtc/TurnCredentials.h"

#include <random>

using webrtclog::fromStd;

namespace
{
constexpr int opusPayloadType = 111;
constexpr rtc::SSRC audioSsrc = 1;
constexpr const char* cname = "OrvanePelko";
// Standard Opus format parameters for the offer: stereo, 20 ms minimum frames, 96 kbit/s average,
// in-band FEC, variable bitrate, 48 kHz playback.
constexpr const char* opusFormatParameters =
    "stereo=1;sprop-stereo=1;minptime=20;maxaveragebitrate=96000;useinbandfec=1;cbr=0;maxplaybackrate=48000";

const char* stateName (rtc::PeerConnection::State state)
{
    switch (state)
    {
    case rtc::PeerConnection::State::New:
        return "New";
    case rtc::PeerConnection::State::Connecting:
        return "Connecting";
    case rtc::PeerConnection::State::Connected:
        return "Connected";
    case rtc::PeerConnection::State::Disconnected:
        return "Disconnected";
    case rtc::PeerConnection::State::Failed:
        return "Failed";
    case rtc::PeerConnection::State::Closed:
        return "Closed";
    }
    // Reached only for a state value outside the six cases above.
    return "Unknown";
}

rtc::Configuration makeConfiguration (std::vector<rtc::IceServer> iceServers,
                                      const std::string& certificatePem, const std::string& privateKeyPem)
{
    // Each connection gets its own ICE servers but the same DTLS certificate and key texts. ICE
    // UDP mux is off, and local ports are limited to 1024–65535.
    rtc::Configuration config;
    config.iceServers = std::move (iceServers);
    config.iceTransportPolicy = rtc::TransportPolicy::All;
    config.enableIceUdpMux = false;
    config.portRangeBegin = 1024;
    config.portRangeEnd = 65535;
    config.certificatePemFile = certificatePem;
    config.keyPemFile = privateKeyPem;
    return config;
}

rtc::Description::Audio makeAudioDescription()
{
    rtc::Description::Audio audio ("audio", rtc::Description::Direction::SendOnly);
    audio.addOpusCodec (opusPayloadType, opusFormatParameters);
    audio.addSSRC (audioSsrc, cname, "stream1", "audio1");
    return audio;
}

/** The stream state of one listener, starting at a random RTP timestamp of its own. */
std::shared_ptr<rtc::RtpPacketizationConfig> makeRtpConfig()
{
    // A fresh random start per listener, so the RTP timelines of different listeners are
    // unrelated.
    std::random_device device;
    std::mt19937 generator (device());
    const auto startTimestamp = static_cast<std::uint32_t> (generator());

    auto config = std::make_shared<rtc::RtpPacketizationConfig> (audioSsrc, cname, opusPayloadType, 48000, 0);
    // Both fields start at the same value, so the stream begins at its own start point.
    config->timestamp = startTimestamp;
    config->startTimestamp = startTimestamp;
    return config;
}

void attachMediaHandlers (rtc::Track& track, const std::shared_ptr<rtc::RtpPacketizationConfig>& rtpConfig)
{
    auto packetizer = std::make_shared<rtc::AudioRtpPacketizer<48000>> (rtpConfig);
    // The packetizer and the sender-report reporter share one rtpConfig, so the reports describe
    // the timestamps the packetizer writes.
    packetizer->addToChain (std::make_shared<rtc::RtcpSrReporter> (rtpConfig));
    track.setMediaHandler (packetizer);
}
} // namespace

//==============================================================================
bool WebRTCManager::admitsListeners (const juce::String& listenerId) const
{
    // A listener announced by a poll that was still under way when streaming stopped belongs to no session;
    // admitted, it would also block the same id in the next session ("already exists").
    if (active.load())
        return true;
    logMessage ("WebRTC: listener " + listenerId + " arrived while not streaming, skipping");
    return false;
}

void WebRTCManager::addListener (const juce::String& listenerId)
{
    if (! admitsListeners (listenerId))
        return;
    if (findListener (listenerId) != nullptr)
    {
        logMessage ("WebRTC: listener " + listenerId + " already exists, skipping");
        return;
    }
    logMessage ("WebRTC: addListener stage 1 for " + listenerId);

    std::string cachedBody;
    std::int64_t ageNanos = 0;
    {
        // The cached body is copied under the lock, and logging and posting happen after it is
        // released.
        const std::lock_guard lock (turnCacheMutex);
        const auto now = clock.monotonicNanos();
        if (turncredentials::isFresh (cachedTurnBody, cachedTurnAtNanos, now))
        {
            cachedBody = cachedTurnBody;
            ageNanos = now - cachedTurnAtNanos;
        }
    }

    if (! cachedBody.empty())
    {
        logMessage ("WebRTC: using cached TURN creds (" +
                    juce::String (static_cast<int> (cachedBody.size())) + " bytes, " +
                    juce::String (ageNanos / 1'000'000'000) + "s old) for " + listenerId);
        postStage2 (listenerId, std::move (cachedBody));
        return;
    }

    // The init-capture calls buildTurnCredentialsUrl here, on the calling thread, before the
    // background task runs.
    runInBackground ([this, listenerId, url = buildTurnCredentialsUrl()]
                     { fetchTurnCredentialsForListener (listenerId, url); });
}

void WebRTCManager::addListenerStage2 (const juce::String& listenerId, const std::string& turnBody)
{
    logMessage ("WebRTC: addListener stage 2 starting for " + listenerId);
    if (! admitsListeners (listenerId)) // the TURN fetch may have finished after streaming stopped
        return;
    if (findListener (listenerId) != nullptr)
    {
        logMessage ("WebRTC: listener " + listenerId + " already exists in stage 2, skipping");
        return;
    }

    // Must come before makeConfiguration, which copies certificatePem and privateKeyPem into the
    // configuration.
    ensureDtlsCertificate();
    logMessage ("WebRTC: DTLS cert ready for " + listenerId);

    const auto config = makeConfiguration (iceservers::buildFromTurnBody (turnBody, stunFallback),
                                           certificatePem, privateKeyPem);

    logMessage ("WebRTC: creating PeerConnection for " + listenerId);
    std::shared_ptr<rtc::PeerConnection> peerConnection;
    try
    {
        peerConnection = std::make_shared<rtc::PeerConnection> (config);
    }
    catch (const std::exception& e)
    {
        logError ("WebRTC: PeerConnection ctor threw: " + fromStd (e.what()));
        // Nothing has been registered yet, so returning is enough.
        return;
    }

    // Uploads reach uploadOffer only through callbackGate. The lambda holds its own copy of the
    // gate, so a callback that fires after the gate closes does nothing.
    auto offer = std::make_shared<ListenerOffer> (
        listenerId, [this, gate = callbackGate] (const juce::String& id, const std::string& sdp,
                                                 const std::vector<std::string>& candidates)
        { gate->enter ([&] { uploadOffer (id, sdp, candidates); }); });

    std::shared_ptr<ListenerPeer> listener;
    try
    {
        // The track is added before setLocalDescription so the offer carries the audio section. A
        // throw here drops the peer connection before anything refers to it.
        auto track = peerConnection->addTrack (makeAudioDescription());
        auto rtpConfig = makeRtpConfig();
        attachMediaHandlers (*track, rtpConfig);
        listener = std::make_shared<ListenerPeer> (listenerId, peerConnection, std::move (track),
                                                   std::move (rtpConfig));
    }
    catch (const std::exception& e)
    {
        logError ("WebRTC: adding the audio track threw: " + fromStd (e.what()));
        return;
    }

    // The description, candidate and gathering callbacks hold the offer strongly. The state
    // callback holds the listener only weakly, so the connection that the listener owns does not
    // keep its own listener alive.
    peerConnection->onLocalDescription ([offer] (rtc::Description description)
                                        { offer->handleLocalDescription (std::string (description)); });
    peerConnection->onLocalCandidate ([offer] (rtc::Candidate candidate)
                                      { offer->handleLocalCandidate (candidate.candidate()); });
    peerConnection->onStateChange (
        [this, gate = callbackGate,
         weakListener = std::weak_ptr<ListenerPeer> (listener)] (rtc::PeerConnection::State state)
        { gate->enter ([&] { handlePeerStateChange (weakListener, state); }); });
    peerConnection->onGatheringStateChange ([offer] (rtc::PeerConnection::GatheringState state)
                                            { offer->handleGatheringState (static_cast<int> (state)); });

    {
        // Registered before setLocalDescription so that state changes and the answer can find it.
        // If setLocalDescription throws, it is erased again before any thread has started.
        const std::lock_guard lock (listenersMutex);
        listeners[listenerId] = listener;
    }

    logMessage ("WebRTC: calling setLocalDescription(Offer) for " + listenerId);
    try
    {
        peerConnection->setLocalDescription (rtc::Description::Type::Offer);
        logMessage ("WebRTC: setLocalDescription returned for " + listenerId);
    }
    catch (const std::exception& e)
    {
        logError ("WebRTC: setLocalDescription threw: " + fromStd (e.what()));
        const std::lock_guard lock (listenersMutex);
        listeners.erase (listenerId);
        return;
    }

    const auto gatheringState = peerConnection->gatheringState();
    logMessage ("WebRTC: gathering state after setLocalDescription = " +
                juce::String (static_cast<int> (gatheringState)));
    // If setLocalDescription did not start gathering, it is started explicitly. A failure is only
    // logged, and the time-out thread can still upload whatever SDP exists.
    if (gatheringState == rtc::PeerConnection::GatheringState::New)
    {
        try
        {
            peerConnection->gatherLocalCandidates();
            logMessage ("WebRTC: gatherLocalCandidates returned for " + listenerId);
        }
        catch (const std::exception& e)
        {
            logError ("WebRTC: gatherLocalCandidates threw: " + fromStd (e.what()));
        }
    }

    // clock is captured by reference, so it must outlive this thread. Removal joins the thread
    // through the record.
    listener->gatherTimeoutThread = std::thread (
        [offer, weakListener = std::weak_ptr<ListenerPeer> (listener), &waitClock = clock]
        {
            ListenerPeerWait wait (weakListener, waitClock);
            offer->runGatheringTimeout (wait);
        });
    scheduleAnswerDeadline (listener);
}

//==============================================================================
void WebRTCManager::handlePeerStateChange (const std::weak_ptr<ListenerPeer>& weakListener,
                                           rtc::PeerConnection::State state)
{
    // Empty once removal has released the record. A late callback then does nothing.
    const auto listener = weakListener.lock();
    if (listener == nullptr)
        return;

    const juce::String name (stateName (state));
    logMessage ("WebRTC: listener " + listener->id + " state=" + name);

    switch (state)
    {
    case rtc::PeerConnection::State::Connected:
        // A listener is counted and announced (the owner's beep) once: a Connected that follows a
        // Disconnected is the same listener recovering, which it had never stopped being for the window.
        if (listener->connected.exchange (true))
        {
            logMessage ("WebRTC: listener " + listener->id + " is answering again");
            break;
        }
        // Reached only on the first Connected, so each listener adds one to connectedCount.
        ++connectedCount;
        logMessage ("WebRTC: listener " + listener->id + " connected, starting send loop if needed");
        if (onListenerConnected)
            onListenerConnected (listener->id);
        updateConnectionState();
        startSendLoop();
        break;

    case rtc::PeerConnection::State::Failed:
    case rtc::PeerConnection::State::Closed:
        // The exchange makes the decrement happen at most once. A Failed followed by Closed
        // decrements once, and a listener that never connected does not decrement at all.
        if (listener->connected.exchange (false))
            decrementConnectedCount();
        logMessage ("WebRTC: listener " + listener->id + " scheduling remove (state=" + name + ")");
        // Both Failed and Closed post a removal to the message thread. The copied alive flag lets
        // the posted call skip removeListener if the manager has gone by then.
        messageThread.post (
            [this, aliveFlag = alive, id = listener->id]
            {
                if (aliveFlag->load())
                    removeListener (id);
            });
        break;

    case rtc::PeerConnection::State::Disconnected:
        // Nothing heard from the listener for a while, which loss alone can cause. It stays counted and fed
        // (its consent to receive holds until the transport gives it up and reports Failed), so that a short
        // silence neither interrupts its sound nor shows the session as waiting.
        break;

    case rtc::PeerConnection::State::New:
    case rtc::PeerConnection::State::Connecting:
        break;
    }
}

//==============================================================================
void WebRTCManager::onListenerAnswer (const juce::String& listenerId, const juce::String& answerSdp,
                                      const juce::StringArray& candidates)
{
    const auto listener = findListener (listenerId);
    if (listener == nullptr)
    {
        logMessage ("WebRTC: onListenerAnswer for unknown listener " + listenerId);
        return;
    }
    if (listener->answerApplied)
    {
        logMessage ("WebRTC: answer already processed for " + listenerId);
        return;
    }
    // Set before trying, so a repeated answer is ignored even when the first one threw.
    // answerAccepted is set only after the description and every candidate were applied.
    listener->answerApplied = true;
    logMessage ("WebRTC: setting remote description for listener " + listenerId);

    try
    {
        listener->peerConnection->setRemoteDescription (rtc::Description (
            answerSdp.toStdString(), rtc::Description::Type::Answer, rtc::Description::Role::ActPass));

        int added = 0;
        for (const auto& entry : candidates)
        {
            // Entries readAnswerCandidate cannot read are skipped uncounted. Three entries with
            // one unreadable log "added 2".
            const auto candidate = readAnswerCandidate (entry);
            if (! candidate)
                continue;
            listener->peerConnection->addRemoteCandidate (
                rtc::Candidate (candidate->candidate.toStdString(), candidate->mid.toStdString()));
            ++added;
        }
        logMessage ("WebRTC: added " + juce::String (added) + " remote ICE candidates for listener " +
                    listenerId);
        listener->answerAccepted = true;
    }
    catch (const std::exception& e)
    {
        // Thrown by the description or by any candidate. Candidates added before the throw stay
        // applied.
        logError ("WebRTC: onListenerAnswer error: " + fromStd (e.what()));
    }
}
