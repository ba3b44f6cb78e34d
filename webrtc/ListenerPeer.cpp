/*
 * Holds one listener's connection record and runs its gathering time-out waits. A wait keeps the
 * record alive only while waiting, and it ends at its deadline or at cancelGatheringTimeout's
 * signal. cancelGatheringTimeout sets the flag under the record's mutex and joins the thread.
 */
#include "webrtc/ListenerPeer.h"

ListenerPeer::ListenerPeer (juce::String listenerId, std::shared_ptr<rtc::PeerConnection> connection,
                            std::shared_ptr<rtc::Track> audioTrack,
                            std::shared_ptr<rtc::RtpPacketizationConfig> rtp)
    : id (std::move (listenerId)), peerConnection (std::move (connection)), track (std::move (audioTrack)),
      rtpConfig (std::move (rtp))
{
}

ListenerPeer::~ListenerPeer()
{
    if (! gatherTimeoutThread.joinable())
        return;
    jassertfalse; // a removal path let go of the record without joining its time-out thread
    // If the last reference was dropped on the time-out thread itself, it cannot join itself and
    // is detached. Otherwise it is cancelled and joined, because destroying a joinable std::thread
    // ends the process.
    if (gatherTimeoutThread.get_id() == std::this_thread::get_id())
        gatherTimeoutThread.detach();
    else
        cancelGatheringTimeout();
}

void ListenerPeer::cancelGatheringTimeout()
{
    if (! gatherTimeoutThread.joinable())
        return;
    {
        // The flag is set under the mutex that the waiter checks, so the notify cannot fall
        // between that check and the wait.
        const std::lock_guard lock (mutex);
        cancelled = true;
    }
    cancelSignal.notify_all();
    gatherTimeoutThread.join();
}

ListenerPeerWait::ListenerPeerWait (std::weak_ptr<ListenerPeer> listenerToWaitFor, const Clock& clockToUse)
    : listener (std::move (listenerToWaitFor)), clock (clockToUse)
{
}

bool ListenerPeerWait::waitFor (std::chrono::milliseconds duration)
{
    const auto record = listener.lock();
    if (record == nullptr)
        return false;

    // The deadline is fixed once, so early wakes shorten the remaining wait. A record that is
    // already cancelled returns false without waiting.
    const auto deadline = clock.monotonicNanos() + std::chrono::nanoseconds (duration).count();
    std::unique_lock lock (record->mutex);
    while (! record->cancelled)
    {
        const auto remaining = deadline - clock.monotonicNanos();
        if (remaining <= 0)
            return true;
        // Woken early (spuriously, or by a test moving its clock): the loop measures again.
        record->cancelSignal.wait_for (lock, std::chrono::nanoseconds (remaining));
    }
    return false;
}
