#pragma once

// A WebRTC manager with a number of real listeners connected over loopback, each answered by an in-process
// answerer of the media transport's tests. Shared by the benchmarks of this folder; run them inside a
// network namespace (scripts/netns-run.sh), since ICE gathers on every interface.

#include "LoopbackAnswerer.hpp"
#include "browser/ListeningServiceStub.h"
#include "harness/MessageLoop.h"
#include "signalling/SignalingClient.h"
#include "support/ManualMessageThread.h"
#include "webrtc/WebRTCManager.h"

#include <memory>
#include <string>
#include <vector>

/** The calling thread's CPU time in nanoseconds. */
double threadCpuNanos();

/** One manager with a number of connected listeners. */
class ConnectedListeners
{
public:
    /** sendFrame: replaces the track's send in the broadcast loop (empty: the track's own send). packets: the
        queue of the broadcast loop, which the first connected listener starts. */
    explicit ConnectedListeners (int count, WebRTCManager::FrameSender sendFrame = {},
                                 EncodedPacketQueue* packets = nullptr);
    ~ConnectedListeners();

    /** The answerers stop reading while a measurement runs, so that no thread of this process is woken per
        datagram, as with remote listeners; short measurements keep every peer inside its consent time. */
    void holdAnswerers();
    void releaseAnswerers();

    /** The best of a few rounds of broadcasts to every listener, in CPU nanoseconds per frame. */
    double broadcastNanos();

    /** The best of a few rounds of Track::send to one listener, in CPU nanoseconds per frame. */
    double trackSendNanos();

    /** The best of a few rounds of Track::send to every listener in turn, without the manager: what the
        media transport alone costs for the same peers, cold caches included. */
    double directSendsNanos();

    /** Track::send to every listener in turn once per 20 ms frame, as the broadcast loop sends, for about two
        seconds: the media transport's own cost per send in real time, in CPU nanoseconds. A thread that
        sleeps between frames finds its caches cold, which makes a send several times dearer than in the
        tight loops above. */
    double pacedSendNanos();

    std::unique_ptr<WebRTCManager> manager;
    std::vector<std::shared_ptr<ListenerPeer>> listeners;
    EncodedPacket frame;

private:
    template <typename Send> double bestOf (Send send);
    void admit (const std::string& id);

    MessageLoop messages;
    ManualClock clock;
    ListeningServiceStub service;
    ManualMessageThread messageThread;
    std::unique_ptr<SignalingClient> signalling;
    std::vector<std::unique_ptr<rtc::test::LoopbackAnswerer>> answerers;
};
