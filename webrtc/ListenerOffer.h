#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

/** The waits of a listener's gathering time-out thread. */
class GatheringWait
{
public:
    virtual ~GatheringWait() = default;

    /** Waits for the given time. Returns true when it has passed, false when the listener was cancelled
        (removed) or is gone, in which case the thread must end without uploading. */
    virtual bool waitFor (std::chrono::milliseconds duration) = 0;
};

/** One listener's offer on its way to the listening service: the SDP text and the local candidates that the
    peer connection reports, and the decision of when the single upload happens.

    The offer goes out once, either when candidate gathering completes or from the listener's time-out
    thread: after 5 s when a relay (TURN) candidate is already there, otherwise after a grace period that
    ends at the first 500 ms step in which a relay candidate has arrived, and at the latest at 15 s. The
    three handle* functions are the peer connection's callbacks (library threads); runGatheringTimeout is the
    time-out thread's body. Shared by reference count between them. */
class ListenerOffer
{
public:
    /** Queues the upload of the offer text and a copy of the candidates gathered so far. */
    using Upload = std::function<void (const juce::String& listenerId, const std::string& offerSdp,
                                       const std::vector<std::string>& candidates)>;

    static constexpr std::chrono::milliseconds firstWait{5000};
    static constexpr std::chrono::milliseconds graceStep{500};
    static constexpr std::chrono::milliseconds graceEnd{15000};

    ListenerOffer (juce::String listenerId, Upload upload);

    /** The local description: keeps its SDP text, announcing stereo Opus ("opus/48000/2"). */
    void handleLocalDescription (const std::string& sdp);

    /** A local candidate line ("candidate:..."); notes the first relay candidate. */
    void handleLocalCandidate (const std::string& candidate);

    /** The gathering state (0 New, 1 InProgress, 2 Complete); Complete uploads unless already done. */
    void handleGatheringState (int state);

    /** The time-out thread: first wait, relay grace, then the upload if gathering has not done it. */
    void runGatheringTimeout (GatheringWait& wait);

    const juce::String& listenerId() const noexcept { return id; }
    bool isOfferUploaded() const noexcept { return offerUploaded.load(); }
    bool hasRelayCandidate() const noexcept { return hasRelay.load(); }
    std::string offerSdp() const;
    std::vector<std::string> candidates() const;

private:
    /** Both under candidatesMutex, taken together so that an upload sees one consistent state. */
    void copyOffer (std::string& sdp, std::vector<std::string>& copiedCandidates) const;

    const juce::String id;
    const Upload upload;

    mutable std::mutex candidatesMutex; // guards the two below; never held while logging or uploading
    std::string pendingOfferSdp;        // written by the local-description callback
    std::vector<std::string> gatheredCandidates; // appended by the local-candidate callback

    std::atomic<bool> offerUploaded{false}; // exchanged to true by whichever path uploads first
    std::atomic<bool> hasRelay{false};      // set by the local-candidate callback

    JUCE_DECLARE_NON_COPYABLE (ListenerOffer)
};
