#pragma once

#include "core/Clock.h"
#include "webrtc/ListenerOffer.h"

#include <rtc/rtc.hpp>

#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

/** One listener of a streaming session: its peer connection with the send-only Opus track, the track's RTP
    stream state, and the listener's gathering time-out thread.

    Shared between the manager's map, the broadcast loop's snapshot and the list of retired listeners; the
    time-out thread and the peer connection's state callback hold only weak references. Every removal path
    cancels and joins the time-out thread before it lets go of the record. */
struct ListenerPeer
{
    ListenerPeer (juce::String listenerId, std::shared_ptr<rtc::PeerConnection> connection,
                  std::shared_ptr<rtc::Track> audioTrack, std::shared_ptr<rtc::RtpPacketizationConfig> rtp);

    /** Joins a time-out thread that a removal path failed to join, instead of terminating the process. */
    ~ListenerPeer();

    /** Ends the time-out thread at once (it uploads nothing) and joins it. Message thread. */
    void cancelGatheringTimeout();

    const juce::String id;
    const std::shared_ptr<rtc::PeerConnection> peerConnection;
    const std::shared_ptr<rtc::Track> track;

    /** The packetizer's configuration; its timestamp is advanced only by the broadcast loop. */
    const std::shared_ptr<rtc::RtpPacketizationConfig> rtpConfig;

    std::atomic<bool> connected{false}; // written by the peer connection's state callback
    bool answerApplied = false;         // message thread only; set on the first answer, taken or not
    bool answerAccepted = false;        // message thread only; the answer and its candidates applied

    std::thread gatherTimeoutThread;    // started by admission, joined by removal; message thread only
    std::atomic<bool> cancelled{false}; // set under mutex, so that the waiting thread cannot miss it
    std::mutex mutex;
    std::condition_variable cancelSignal;

    JUCE_DECLARE_NON_COPYABLE (ListenerPeer)
};

/** The production waits of a gathering time-out thread: on the listener's cancel signal, against the given
    clock, holding the record only while waiting. */
class ListenerPeerWait final : public GatheringWait
{
public:
    ListenerPeerWait (std::weak_ptr<ListenerPeer> listener, const Clock& clock);

    bool waitFor (std::chrono::milliseconds duration) override;

private:
    const std::weak_ptr<ListenerPeer> listener;
    const Clock& clock;
};
