// The streaming session controller: the processor's start, stop and session callbacks.

#include "core/Log.h"
#include "core/PluginProcessor.h"
#include "signalling/HttpTransport.h"
#include "signalling/ServicePaths.h"

#include <juce_events/juce_events.h>

namespace
{
// Once standby has lasted this long with no connected listener and no pending announcement,
// pollIntervalMs posts a single stop for the session.
constexpr std::int64_t idleAutoCloseMs = 7'200'000;  // 2 h of standby without listeners
// Below this much standby time pollIntervalMs polls every 5 s. From here up to idleAutoCloseMs it
// polls every 15 s.
constexpr std::int64_t longStandbyMs = 900'000;      // 15 min
constexpr std::int64_t sessionStartPhaseMs = 60'000; // the first minute polls fast
constexpr const char* pluginVersion = ORVANE_VERSION;

/** Runs a task on the message thread unless its owner has gone by then. */
void postIfAlive (const std::shared_ptr<std::atomic<bool>>& alive, std::function<void()> task)
{
    // The lambda holds its own copy of the shared flag, so the flag stays valid even after the
    // owner is destroyed. The flag is read when the task runs on the message thread, not when it
    // is posted.
    juce::MessageManager::callAsync (
        [alive, task = std::move (task)]
        {
            if (alive->load())
                task();
        });
}
} // namespace

// Every callback captures this, so these hooks must only fire while the processor exists.
// pollIntervalMs checks the alive flag itself because it runs on the signalling thread.
void OrvanepelkoAudioProcessor::installCallbacks()
{
    signalling->pollIntervalMs = [this] { return pollIntervalMs(); };
    signalling->onSessionCreated = [this] (const juce::String& url) { handleSessionCreated (url); };
    signalling->onNewListener = [this] (const juce::String& id) { handleNewListener (id); };
    signalling->onAnswer =
        [this] (const juce::String& id, const juce::String& sdp, const juce::StringArray& candidates)
    { handleAnswer (id, sdp, candidates); };
    signalling->onError = [this] (const juce::String& word) { applyStatusWord (word); };
    signalling->onServiceReachable = [this] { handleServiceReachable(); };
    // A listener whose offer never arrived is removed, here and at the service, so its next announcement
    // gets a fresh offer.
    signalling->onOfferUploadFailed = [this] (const juce::String& id) { webrtc->removeListener (id); };

    webrtc->isStandby = [this] { return inStandby.load(); };
    webrtc->onListenerConnected = [this] (const juce::String& id) { handleListenerConnected (id); };
    webrtc->onConnectionStateChanged = [this] (int state) { handleConnectionStateChanged (state); };

    audioEngine.onStandbyChanged = [this] (bool standby) { handleStandbyChanged (standby); };
}

//==============================================================================
void OrvanepelkoAudioProcessor::startStreaming()
{
    logMessage ("startStreaming() called");
    // Cleared first so that a later notifyEditorOpened does not start a second time after an
    // explicit start.
    pendingAutoStart = false;

    if (updateRequired.load())
    {
        refuseStart ("Update required to keep streaming.");
        return;
    }

    OrvanepelkoAudioProcessor* expected = nullptr;
    // Takes the process-wide slot when it is empty. If the slot already holds this instance, the
    // exchange fails but expected comes back equal to this, so the start goes on. Only a different
    // instance in the slot refuses the start.
    if (! activeInstance.compare_exchange_strong (expected, this) && expected != this)
    {
        refuseStart ("Another instance is streaming.");
        logMessage (
            juce::String::fromUTF8 ("startStreaming(): blocked \xe2\x80\x94 another instance is active"));
        return;
    }

    juce::String holder;
    // The lock is held across processes. When it is refused, the in-process claim taken above is
    // dropped too, so a refused start never keeps other instances out.
    if (! streamingLock->acquireStreamingLock (holder))
    {
        refuseStart (holder.isNotEmpty() ? "Already streaming from " + holder + "."
                                         : "Already streaming from another DAW.");
        releaseClaim();
        return;
    }

    {
        const std::scoped_lock lock (textMutex);
        statusText.clear();
    }
    // Resets the standby bookkeeping that pollIntervalMs reads. A zero start time means "not in
    // standby".
    inStandby = false;
    standbySinceMs = 0;
    autoCloseFired = false;

    if (identity->getStudioId().isEmpty())
        identity->loadOrCreateStudioId();
    if (identity->getStudioId().isEmpty())
    {
        // Cannot happen after a normal construction; do not keep others out for a start that never ran.
        streamingLock->releaseStreamingLock();
        releaseClaim();
        return;
    }

    if (signalling->getSessionId().isNotEmpty())
    {
        // A session that was never stopped: end it first, then take the claim and the lock again for the
        // new one, which the stop released.
        stopStreaming (3, true);
        expected = nullptr;
        if (! activeInstance.compare_exchange_strong (expected, this) && expected != this)
        {
            refuseStart ("Another instance is streaming.");
            return;
        }
        if (! streamingLock->acquireStreamingLock (holder))
        {
            refuseStart (holder.isNotEmpty() ? "Already streaming from " + holder + "."
                                             : "Already streaming from another DAW.");
            releaseClaim();
            return;
        }
    }

    listenerConnectedSinceStart = false;
    // A teardown captured before this increment finds a different generation in runTeardown and
    // skips its session DELETE if it has not already checked. That includes the teardown launched
    // just above for an unstopped session.
    sessionGeneration->fetch_add (1);
    // pollIntervalMs measures the one-minute fast-poll phase from this time.
    streamStartedAtMs = clock.monotonicMillis();
    audioEngine.setEncodingActive (true);
    webrtc->active = true;
    // Set after the encoder and WebRTC are active, so listeners told of the new state see a
    // running stream.
    streamingState = 1;
    notifyState();

    const auto studioId = identity->getStudioId();
    // The key is set before the token request and the session start, both of which go through the
    // signalling object.
    signalling->setStudioKey (identity->getStudioKey());
    signalling->requestControlToken (studioId);
    signalling->startSession (studioId);
}

void OrvanepelkoAudioProcessor::refuseStart (const juce::String& text)
{
    {
        const std::scoped_lock lock (textMutex);
        statusText = text;
    }
    streamingState = 3;
    notifyState();
}

// Clears the slot only if it still names this instance, so another instance's claim is never
// released.
void OrvanepelkoAudioProcessor::releaseClaim() noexcept
{
    OrvanepelkoAudioProcessor* expected = this;
    activeInstance.compare_exchange_strong (expected, nullptr);
}

void OrvanepelkoAudioProcessor::stopStreaming (int timeoutSeconds, bool asynchronous)
{
    // The claim and the lock are dropped first, so another instance may start while this teardown
    // still runs.
    releaseClaim();
    streamingLock->releaseStreamingLock();

    pendingAutoStart = false;
    inStandby = false;
    listenerConnectedSinceStart = false;
    autoCloseFired = false;
    streamStartedAtMs = 0;
    standbySinceMs = 0;

    // Everything the DELETE needs is copied here, before cancelAll, because the signalling object
    // may lose its session id and headers afterwards. The generation pointer is shared, so
    // runTeardown reads the current value.
    TeardownRecord record;
    record.studioId = identity->getStudioId();
    record.sessionId = signalling->getSessionId();
    record.tokenHeader = signalling->getAuthHeaders();
    record.serviceUrl = serviceBaseUrl;
    record.timeoutSeconds = timeoutSeconds;
    record.transport = signalling->getTransportOptions();
    record.generation = sessionGeneration;
    record.generationAtStop = sessionGeneration->load();

    // Cleared before stop(), so handlers posted afterwards return early through their active
    // checks.
    webrtc->active = false;
    webrtc->stop();
    audioEngine.setEncodingActive (false);

    // Gives in-flight signalling work a bounded wait before everything still pending is cancelled.
    signalling->waitUntilIdle (1000);
    signalling->cancelAll();

    if (asynchronous)
    {
        // A joinable std::thread that is assigned over calls std::terminate, so the previous
        // teardown is joined first. This can block the caller until that earlier DELETE ends.
        if (teardownThread.joinable())
            teardownThread.join();
        teardownThread = std::thread (
            [record, before = beforeAsynchronousTeardown]
            {
                if (before)
                    before();
                runTeardown (record);
            });
    }
    else
    {
        // The synchronous path blocks the caller for as long as the HTTP DELETE takes, up to its
        // timeout.
        runTeardown (record);
    }

    // statusText is left alone here, so a message set before the stop, such as the update notice,
    // stays visible.
    streamingState = 0;
    notifyState();

    {
        const std::scoped_lock lock (textMutex);
        listenUrl.clear();
    }
    notifyLink();
}

void OrvanepelkoAudioProcessor::runTeardown (const TeardownRecord& record)
{
    // A start after this stop changed the generation, so this session DELETE is skipped.
    if (record.generation->load() != record.generationAtStop)
    {
        logMessage (
            juce::String::fromUTF8 ("stopStreaming: teardown obsoleto (ya arranc\xc3\xb3 otra sesi\xc3\xb3n) "
                                    "\xe2\x80\x94 se salta el DELETE de sesi\xc3\xb3n"));
        return;
    }
    if (record.sessionId.isEmpty())
        return;

    httpDeleteSync (servicepaths::session (record.serviceUrl, record.sessionId), record.timeoutSeconds,
                    record.tokenHeader, record.transport);
}

void OrvanepelkoAudioProcessor::notifyEditorOpened()
{
    // Each exchange returns and clears its flag in one step, so the persisting and the deferred
    // start each happen at most once.
    if (studioIdFromProject.exchange (false))
        identity->persistStudioId();

    if (pendingAutoStart.exchange (false))
        startStreaming();
}

void OrvanepelkoAudioProcessor::resetListenLink()
{
    // The old session is ended under the old identity before the id and key are replaced. The
    // stream is not restarted here.
    stopStreaming (3, true);
    identity->setStudioId (StudioIdentity::randomId());
    identity->setStudioKey (StudioIdentity::randomKey());
    identity->persistStudioId();
    {
        const std::scoped_lock lock (textMutex);
        statusText.clear();
    }
    streamingState = 0;
    notifyState();
}

void OrvanepelkoAudioProcessor::applyVersionAnswer (const VersionAnswer& answer)
{
    versionInfoReceived = true;
    updateMessage = answer.message;
    downloadUrl = answer.downloadUrl;
    latestVersion = answer.latestVersion;

    // A required update stops a running stream, which announces the state itself.
    const bool stopsTheStream = answer.required && streamingState.load() != 0;
    setUpdateRequired (answer.required);
    if (! stopsTheStream)
        notifyState();
}

juce::String OrvanepelkoAudioProcessor::getWebsiteBaseUrl() const
{
    // Trailing slashes are removed, so a URL ending in "/" or "//" ends with none. An empty result
    // falls back to the service URL.
    const auto configured = juce::String (ORVANE_WEBSITE_URL).trimCharactersAtEnd ("/");
    return configured.isNotEmpty() ? configured : serviceBaseUrl;
}

void OrvanepelkoAudioProcessor::setUpdateRequired (bool required)
{
    // The flag is set before the stop, so any startStreaming from then on refuses at its first
    // check.
    updateRequired = required;
    if (required && streamingState.load() != 0)
    {
        {
            const std::scoped_lock lock (textMutex);
            statusText = "Update required to keep streaming.";
        }
        stopStreaming (3, true);
        notifyState();
    }
}

//==============================================================================
void OrvanepelkoAudioProcessor::handleSessionCreated (const juce::String& url)
{
    logMessage ("PluginProcessor: onSessionCreated, starting listener poll");
    {
        const std::scoped_lock lock (textMutex);
        listenUrl = url;
    }
    // The URL is stored under the mutex, but listeners are told through postIfAlive, so they are
    // called on the message thread and only while the processor exists.
    postIfAlive (alive, [this] { notifyLink(); });

    const auto sessionId = signalling->getSessionId();
    // WebRTC gets the session id before its send loop starts. The buffer report comes before the
    // listener poll begins.
    webrtc->setSessionId (sessionId);
    webrtc->prefetchTurnCredentials();
    webrtc->startSendLoop();

    reportBuffer();
    signalling->startListenerPoll (sessionId);
}

void OrvanepelkoAudioProcessor::setJitterBufferMs (int ms)
{
    webrtc->jitterBufferMs = ms;
    reportBuffer();
}

void OrvanepelkoAudioProcessor::reportBuffer()
{
    const auto studioId = identity->getStudioId();
    // Without a studio id there is nothing to key the report on, so nothing is sent.
    if (studioId.isNotEmpty())
        signalling->updateSessionBuffer (studioId, webrtc->jitterBufferMs.load(), pluginVersion,
                                         juce::PluginHostType().getHostDescription());
}

// The three handlers below run from posts that can arrive after streaming stopped (a poll or a transport
// callback under way at the time); those belong to a session that is over and change nothing.
void OrvanepelkoAudioProcessor::handleNewListener (const juce::String& listenerId)
{
    if (! webrtc->active.load())
        return;
    logMessage ("PluginProcessor: new listener " + listenerId);
    clearTransientStatus();
    webrtc->addListener (listenerId);
}

void OrvanepelkoAudioProcessor::handleAnswer (const juce::String& listenerId, const juce::String& answerSdp,
                                              const juce::StringArray& candidates)
{
    if (! webrtc->active.load())
        return;
    logMessage ("PluginProcessor: answer for listener " + listenerId);
    clearTransientStatus();
    webrtc->onListenerAnswer (listenerId, answerSdp, candidates);
}

void OrvanepelkoAudioProcessor::clearTransientStatus()
{
    {
        const std::scoped_lock lock (textMutex);
        // Returns while holding the mutex when there is no text, so neither the state nor a
        // notification changes.
        if (statusText.isEmpty())
            return;
        statusText.clear();
    }
    // Only state 3 is lowered to 1; any other state stays as it is.
    if (streamingState.load() == 3)
        streamingState = 1;
    notifyState();
}

void OrvanepelkoAudioProcessor::handleListenerConnected (const juce::String& listenerId)
{
    // Has no active check. The flag only records that someone connected since the start.
    listenerConnectedSinceStart = true;
    logMessage ("PluginProcessor: listener " + listenerId +
                " connected, reconnectBeepEnabled=" + (reconnectBeepEnabled ? "true" : "false"));
    if (reconnectBeepEnabled)
        requestConnectionBeep();
}

void OrvanepelkoAudioProcessor::handleConnectionStateChanged (int state)
{
    if (! webrtc->active.load())
        return;
    streamingState = state;
    notifyState();
}

void OrvanepelkoAudioProcessor::applyStatusWord (const juce::String& word)
{
    auto setText = [this] (const juce::String& text)
    {
        const std::scoped_lock lock (textMutex);
        statusText = text;
    };

    // stopStreaming sets state 0 and notifies. State 3 is then set again, so the final notifyState
    // below reports 3 with the text kept.
    if (word == "session_in_use")
    {
        setText ("Another machine is streaming.");
        stopStreaming (3, true);
        streamingState = 3;
    }
    else if (word == "service_temporarily_unavailable")
    {
        // Transient words change only the text. The session and the state go on, and
        // handleServiceReachable clears the text later.
        setText (juce::String::fromUTF8 ("Server temporarily unavailable. Retrying\xe2\x80\xa6"));
    }
    else if (word == "network_unreachable")
    {
        setText ("No connection to Orvane");
    }
    else
    {
        // An unknown word marks the state without touching the text.
        streamingState = 3;
    }
    notifyState();
}

void OrvanepelkoAudioProcessor::handleServiceReachable()
{
    {
        const std::scoped_lock lock (textMutex);
        // Only the two connectivity texts are cleared. Any other message, such as the update
        // notice, stays.
        if (statusText != "No connection to Orvane" &&
            statusText != juce::String::fromUTF8 ("Server temporarily unavailable. Retrying\xe2\x80\xa6"))
            return;
        statusText.clear();
    }
    logMessage ("PluginProcessor: the listening service answers again");
    notifyState();
}

void OrvanepelkoAudioProcessor::handleStandbyChanged (bool standby)
{
    // Entering standby is ignored when no stream runs, but leaving it is always applied. So a
    // stale flag cannot survive a stop.
    if (standby && ! webrtc->active.load())
        return;

    inStandby = standby;
    standbySinceMs = standby ? clock.monotonicMillis() : 0;

    // The service is told only while a session id exists. Before a session is created, only the
    // local state changes.
    if (const auto sessionId = signalling->getSessionId(); sessionId.isNotEmpty())
    {
        if (standby)
            signalling->pauseSession (sessionId);
        else
            signalling->resumeSession (sessionId);
    }
}

int OrvanepelkoAudioProcessor::pollIntervalMs()
{
    // Called on the signalling thread, which may still be finishing a poll while the processor is destroyed.
    if (! alive->load() || webrtc == nullptr || ! webrtc->active.load())
        return 30000;

    // The lock refresh rides on the poll cadence. StreamingLock writes the file at most every 5 s,
    // however often this is called.
    streamingLock->refreshStreamingLock();

    // A listener is pending when more have been announced than answered. For example, 3 announced
    // and 2 answered gives 1000 ms.
    const bool pending = signalling->getListenerCount() > signalling->getAnsweredCount();
    const int connected = webrtc->connectedListenerCount();
    const bool standby = inStandby.load();
    const auto now = clock.monotonicMillis();
    const auto standbyStart = standbySinceMs.load();
    const auto started = streamStartedAtMs.load();
    // A zero timestamp yields zero elapsed time, so the standby and start-phase rules treat
    // "unset" as "just now".
    const auto standbyFor = standbyStart == 0 ? 0 : now - standbyStart;
    const auto sinceStart = started == 0 ? 0 : now - started;

    if (standby && connected == 0 && ! pending && standbyFor >= idleAutoCloseMs)
    {
        // The exchange makes sure only the first poll past the limit posts the stop. Later polls
        // return 45000 ms until the stop lands.
        if (! autoCloseFired.exchange (true))
        {
            logMessage ("Auto-close: " + juce::String (standbyFor / 60000) +
                        juce::String::fromUTF8 (
                            " min en standby sin oyentes \xe2\x80\x94 cerrando la sesi\xc3\xb3n"));
            postIfAlive (alive,
                         [this]
                         {
                             // Set before the stop, so whatever reads it afterwards sees why the
                             // session ended.
                             stoppedAfterIdle = true;
                             stopStreaming (3, true);
                         });
        }
        return 45000;
    }

    // The order gives precedence: pending, then connected, then standby age, then start phase. For
    // example, 20 minutes of standby with no listeners gives 15000 ms. A non-standby stream
    // started 30 s ago gives 1000 ms, and 5000 ms after its first minute.
    if (pending)
        return 1000;
    if (connected > 0)
        return 5000;
    if (standby && standbyFor < longStandbyMs)
        return 5000;
    if (standby && standbyFor < idleAutoCloseMs)
        return 15000;
    if (standby)
        return 45000;
    if (sinceStart < sessionStartPhaseMs)
        return 1000;
    return 5000;
}

//==============================================================================
juce::String OrvanepelkoAudioProcessor::getStatusText() const
{
    // Returns a copy made under the mutex, because the text is written from several threads.
    const std::scoped_lock lock (textMutex);
    return statusText;
}

juce::String OrvanepelkoAudioProcessor::getListenUrl() const
{
    const std::scoped_lock lock (textMutex);
    return listenUrl;
}

void OrvanepelkoAudioProcessor::notifyState()
{
    // Loaded once, so every listener receives the same value even if the state changes during the
    // calls.
    const int state = streamingState.load();
    listeners.call ([state] (Listener& listener) { listener.streamingStateChanged (state); });
}

void OrvanepelkoAudioProcessor::notifyLink()
{
    // Copied under the mutex first; the listeners are then called without holding it.
    const auto url = getListenUrl();
    listeners.call ([&url] (Listener& listener) { listener.listenUrlChanged (url); });
}
