/*
 * Carries the WebRTC manager's session id, DTLS certificate, published connection state,
 * background threads, TURN credential fetching and caching, offer upload and unanswered-listener
 * deadline. Work from other threads reaches the message thread through messageThread. Each posted
 * or delayed lambda captures the shared alive flag and does nothing once that flag is false.
 * Listener lookups hold listenersMutex, the TURN cache holds turnCacheMutex and the session id
 * holds sessionMutex. A listener's TURN fetch runs on a background thread, caches a usable body,
 * and then posts addListenerStage2 with whatever body it got.
 */
#include "webrtc/WebRTCManager.h"

#include "core/Log.h"
#include "signalling/SignalingClient.h"
#include "webrtc/DtlsCertificate.h"
#include "webrtc/IceServers.h"
#include "webrtc/LogText.h"
#include "webrtc/OfferCandidates.h"
#include "webrtc/TurnCredentials.h"

using webrtclog::fromStd;
using webrtclog::utf8;

WebRTCManager::WebRTCManager (SignalingClient& client) : WebRTCManager (client, Options{}) {}

WebRTCManager::WebRTCManager (SignalingClient& client, Options options)
    : signalingClient (client), clock (*options.clock),
      messageThread (options.messageThread != nullptr ? *options.messageThread
                                                      : MessageThreadPoster::juceMessageThread()),
      sendFrame (std::move (options.sendFrame)), dtlsKeyBits (options.dtlsKeyBits),
      stunFallback (iceservers::stunFallbackUrl (options.stunHost)),
      turnCredentialsBaseUrl (client.getBaseUrl())
{
    // libdatachannel messages at Warning level and above are handed to logRtcMessage with their
    // level as an int.
    rtc::InitLogger (rtc::LogLevel::Warning, [] (rtc::LogLevel level, std::string message)
                     { logRtcMessage (static_cast<int> (level), message); });
}

void WebRTCManager::setSessionId (const juce::String& newSessionId)
{
    {
        const std::lock_guard lock (sessionMutex);
        sessionId = newSessionId;
    }
    // Setting a session makes sure a certificate exists before any admission needs one.
    ensureDtlsCertificate();
}

juce::String WebRTCManager::getSessionId() const
{
    const std::lock_guard lock (sessionMutex);
    return sessionId;
}

void WebRTCManager::ensureDtlsCertificate()
{
    // Skipped only when both texts are present, so after a failed generation the next call tries
    // again.
    if (! certificatePem.empty() && ! privateKeyPem.empty())
        return;
    // Both texts are replaced together; after a failure both stay empty and admissions fail visibly.
    auto made = dtlsKeyBits > 0 ? dtlscertificate::generate (dtlsKeyBits) : dtlscertificate::generate();
    certificatePem = std::move (made.certificatePem);
    privateKeyPem = std::move (made.privateKeyPem);
}

//==============================================================================
void WebRTCManager::updateConnectionState()
{
    // Computed, published and posted under one lock: two listeners changing at once publish in the order
    // they computed, so the last state published and notified is the one that matches the listeners.
    const std::lock_guard lock (listenersMutex);
    // 0 while inactive, 1 while active with no connected listener, and 2 once any listener is
    // connected.
    WebRTCState newState = 0;
    if (active.load())
    {
        newState = 1;
        for (const auto& [id, listener] : listeners)
            if (listener->connected.load())
                newState = 2;
    }

    const auto previous = connectionState.exchange (newState);
    // exchange returns the old state, so repeated calls with unchanged listeners post no
    // notification.
    if (previous == newState || ! onConnectionStateChanged)
        return;
    messageThread.post (
        [this, aliveFlag = alive, newState]
        {
            // The callback is checked again here because the task runs later, on the message
            // thread.
            if (aliveFlag->load() && onConnectionStateChanged)
                onConnectionStateChanged (newState);
        });
}

void WebRTCManager::decrementConnectedCount()
{
    auto count = connectedCount.load();
    // A compare-exchange loop retries when another thread changed the count, and it stops at zero,
    // so an extra decrement never wraps below zero.
    while (count > 0 && ! connectedCount.compare_exchange_weak (count, count - 1))
    {
    }
}

void WebRTCManager::runInBackground (std::function<void()> task)
{
    // Shared between the thread and its record, this flag is set after the work ends, even when
    // the work threw.
    auto done = std::make_shared<std::atomic<bool>> (false);
    std::thread thread (
        [work = std::move (task), done]
        {
            try
            {
                work();
            }
            catch (const std::exception& e)
            {
                logError ("WebRTC: bg thread threw: " + fromStd (e.what()));
            }
            catch (...)
            {
                logError ("WebRTC: bg thread threw (unknown)");
            }
            done->store (true);
        });

    std::vector<BackgroundTask> finished;
    {
        const std::lock_guard lock (backgroundMutex);
        // Each new task reaps the threads already finished, so the list holds only tasks still
        // running or not yet reaped; the destructor joins whatever remains.
        for (auto it = backgroundTasks.begin(); it != backgroundTasks.end();)
        {
            if (it->done->load())
            {
                finished.push_back (std::move (*it));
                it = backgroundTasks.erase (it);
            }
            else
            {
                ++it;
            }
        }
        backgroundTasks.push_back ({std::move (thread), std::move (done)});
    }
    // Their work is over; joining them outside the lock keeps the lock short.
    for (auto& task : finished)
        task.thread.join();
}

//==============================================================================
juce::String WebRTCManager::buildTurnCredentialsUrl() const
{
    return turncredentials::buildUrl (turnCredentialsBaseUrl, getSessionId());
}

void WebRTCManager::storeTurnCredentials (const std::string& body)
{
    const std::lock_guard lock (turnCacheMutex);
    cachedTurnBody = body;
    // A monotonic time stamp, so isFresh cannot be misled by changes to the wall clock.
    cachedTurnAtNanos = clock.monotonicNanos();
}

void WebRTCManager::prefetchTurnCredentials()
{
    runInBackground (
        [this, aliveFlag = alive, url = buildTurnCredentialsUrl()]
        {
            logMessage ("WebRTC: TURN prefetch starting on bg thread");
            // The copied shared_ptr keeps the flag readable even after the manager is gone, and
            // passing it lets destruction abort the transfer.
            const auto body = httpGetBody (url, turncredentials::requestTimeoutMs, aliveFlag.get(),
                                           signalingClient.getTransportOptions());
            if (! aliveFlag->load())
                return;
            // Only a non-empty JSON array is cached; otherwise each listener fetches for itself.
            if (! body.empty() && turncredentials::isUsableTurnJson (fromStd (body)))
            {
                storeTurnCredentials (body);
                logMessage ("WebRTC: TURN prefetch cached " + juce::String (static_cast<int> (body.size())) +
                            " bytes");
                return;
            }
            logMessage (utf8 ("WebRTC: TURN prefetch returned nothing usable — listeners will fetch "
                              "individually"));
        });
}

void WebRTCManager::fetchTurnCredentialsForListener (const juce::String& listenerId, const juce::String& url)
{
    logMessage ("WebRTC: TURN fetch starting on bg thread for " + listenerId);
    const auto body = httpGetBody (url, turncredentials::requestTimeoutMs, alive.get(),
                                   signalingClient.getTransportOptions());
    if (! alive->load())
    {
        logMessage (utf8 ("WebRTC: TURN fetch returned after WebRTCManager destroyed — dropping"));
        return;
    }
    logMessage ("WebRTC: TURN fetch returned " + juce::String (static_cast<int> (body.size())) +
                " bytes for " + listenerId);
    // Stage two gets the body even when it is empty or unusable; only the caching depends on the
    // check.
    if (! body.empty() && turncredentials::isUsableTurnJson (fromStd (body)))
        storeTurnCredentials (body);
    postStage2 (listenerId, body);
}

void WebRTCManager::postStage2 (const juce::String& listenerId, std::string turnBody)
{
    messageThread.post (
        [this, aliveFlag = alive, listenerId, body = std::move (turnBody)]
        {
            if (aliveFlag->load())
                addListenerStage2 (listenerId, body);
        });
}

void WebRTCManager::uploadOffer (const juce::String& listenerId, const std::string& offerSdp,
                                 const std::vector<std::string>& candidates)
{
    // A gathering that completes after stop() or after the listener's removal belongs to no session.
    const auto session = getSessionId();
    // After stop() the session id is empty, and after a removal findListener returns null; either
    // way the offer is dropped.
    if (session.isEmpty() || findListener (listenerId) == nullptr)
    {
        logMessage ("WebRTC: dropping the offer for " + listenerId +
                    ", which no longer belongs to a session");
        return;
    }
    const auto sent = offercandidates::trim (candidates);
    // Logged only when trimming removed something, for example "carries 64 of 90 gathered
    // candidates".
    if (sent.size() != candidates.size())
        logMessage ("WebRTC: offer for " + listenerId + " carries " +
                    juce::String (static_cast<int> (sent.size())) + " of " +
                    juce::String (static_cast<int> (candidates.size())) + " gathered candidates");
    juce::StringArray candidateLines;
    for (const auto& candidate : sent)
        candidateLines.add (fromStd (candidate));
    signalingClient.uploadListenerOffer (session, listenerId, fromStd (offerSdp), candidateLines,
                                         jitterBufferMs.load());
}

void WebRTCManager::scheduleAnswerDeadline (const std::shared_ptr<ListenerPeer>& listener)
{
    // A weak reference, so a pending deadline does not keep a removed peer alive for the whole
    // delay.
    messageThread.postAfter (unansweredListenerTimeoutMs,
                             [this, aliveFlag = alive, weakListener = std::weak_ptr<ListenerPeer> (listener)]
                             {
                                 const auto peer = weakListener.lock();
                                 // Skipped when the listener has answered, was removed, or its id
                                 // now maps to a different peer object, which an old deadline must
                                 // not remove.
                                 if (! aliveFlag->load() || peer == nullptr || peer->answerAccepted ||
                                     findListener (peer->id) != peer)
                                     return;
                                 logMessage ("WebRTC: listener " + peer->id + " has no usable answer after " +
                                             juce::String (unansweredListenerTimeoutMs / 1000) +
                                             " s, removing it");
                                 removeListener (peer->id);
                             });
}

//==============================================================================
std::shared_ptr<ListenerPeer> WebRTCManager::findListener (const juce::String& listenerId) const
{
    const std::lock_guard lock (listenersMutex);
    const auto found = listeners.find (listenerId);
    // The returned shared reference keeps the peer usable even if it is removed from the map
    // meanwhile.
    return found != listeners.end() ? found->second : nullptr;
}

std::vector<juce::String> WebRTCManager::listenerIds() const
{
    const std::lock_guard lock (listenersMutex);
    // The ids are copied under the lock, giving a snapshot in map order.
    std::vector<juce::String> ids;
    for (const auto& [id, listener] : listeners)
        ids.push_back (id);
    return ids;
}

std::size_t WebRTCManager::retiredListenerCount() const
{
    const std::lock_guard lock (retiredMutex);
    return retiredListeners.size();
}

std::size_t WebRTCManager::backgroundTaskCount() const
{
    const std::lock_guard lock (backgroundMutex);
    return backgroundTasks.size();
}
