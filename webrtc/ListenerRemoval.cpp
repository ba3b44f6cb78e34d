#include "webrtc/WebRTCManager.h"

#include "core/Log.h"
#include "signalling/SignalingClient.h"

namespace
{
/** Closed peers are released this long after their removal, never inside the call that closed them. */
constexpr int purgeDelayMs = 1000;

void closeIgnoringErrors (rtc::PeerConnection& peerConnection)
{
    try
    {
        peerConnection.close();
    }
    catch (...)
    {
        // A peer that cannot even close cleanly is released with its record anyway.
    }
}
} // namespace

void WebRTCManager::removeListener (const juce::String& listenerId)
{
    std::shared_ptr<ListenerPeer> listener;
    {
        const std::lock_guard lock (listenersMutex);
        const auto found = listeners.find (listenerId);
        if (found == listeners.end())
            return;
        listener = found->second;
        // Cleared here, so that the Closed report that follows the close cannot uncount it a second time.
        if (listener->connected.exchange (false))
            decrementConnectedCount();
        listeners.erase (found);
    }

    listener->cancelGatheringTimeout();
    logMessage ("WebRTC: removeListener " + listenerId);
    closeIgnoringErrors (*listener->peerConnection);

    if (const auto session = getSessionId(); session.isNotEmpty())
        signalingClient.deleteListener (session, listenerId);

    {
        const std::lock_guard lock (retiredMutex);
        retiredListeners.push_back (std::move (listener));
    }
    schedulePurge();
    updateConnectionState();
}

void WebRTCManager::removeAllListeners()
{
    std::map<juce::String, std::shared_ptr<ListenerPeer>> removed;
    {
        const std::lock_guard lock (listenersMutex);
        removed.swap (listeners);
        connectedCount = 0;
    }
    // Late Closed reports of these peers must not uncount listeners of a later session.
    for (const auto& [id, listener] : removed)
        listener->connected = false;

    for (const auto& [id, listener] : removed)
    {
        logMessage ("WebRTC: removeAllListeners closing " + id);
        listener->cancelGatheringTimeout();
        closeIgnoringErrors (*listener->peerConnection);
    }

    {
        const std::lock_guard lock (retiredMutex);
        for (auto& [id, listener] : removed)
            retiredListeners.push_back (std::move (listener));
    }
    schedulePurge();
}

void WebRTCManager::schedulePurge()
{
    // Nothing to release, or the manager is going away and releases its retired peers itself: a timer
    // posted now could outlive the message loop that would run it.
    if (! alive->load())
        return;
    {
        const std::lock_guard lock (retiredMutex);
        if (retiredListeners.empty())
            return;
    }
    messageThread.postAfter (purgeDelayMs,
                             [this, aliveFlag = alive]
                             {
                                 if (aliveFlag->load())
                                     purgeRetiredListeners();
                             });
}

void WebRTCManager::purgeRetiredListeners()
{
    if (! alive->load())
        return;
    std::vector<std::shared_ptr<ListenerPeer>> released;
    {
        const std::lock_guard lock (retiredMutex);
        released.swap (retiredListeners);
    }
    // The peer connections, tracks and media handlers go with their last reference, here.
}

void WebRTCManager::stop()
{
    stopSendLoop();
    removeAllListeners();
    signalingClient.requestStop();
    {
        const std::lock_guard lock (turnCacheMutex);
        cachedTurnBody.clear();
    }
    {
        const std::lock_guard lock (sessionMutex);
        sessionId.clear();
    }
    {
        const std::lock_guard lock (listenersMutex); // in order with any update still under way
        connectionState = 0;
    }
}

WebRTCManager::~WebRTCManager()
{
    alive->store (false);
    callbackGate->close();
    stop();

    std::vector<BackgroundTask> tasks;
    {
        const std::lock_guard lock (backgroundMutex);
        tasks.swap (backgroundTasks);
    }
    // A TURN request still in flight is aborted by its progress function now that alive is false.
    for (auto& task : tasks)
        if (task.thread.joinable())
            task.thread.join();

    std::vector<std::shared_ptr<ListenerPeer>> retired;
    {
        const std::lock_guard lock (retiredMutex);
        retired.swap (retiredListeners);
    }
    retired.clear();

    certificatePem.clear();
    privateKeyPem.clear();
}
