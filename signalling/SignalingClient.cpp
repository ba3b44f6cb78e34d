/*
 * Front of the signalling client. The queueing operations pack their arguments into a SignalingJob
 * and hand it to the SignalingCore, which runs it on its worker thread; token, key, stop and idle
 * calls go straight to the core. The session id and listen URL are kept here under sessionMutex:
 * startSession sets them and cancelAll clears them. The constructor creates and starts the core,
 * and the destructor shuts it down before freeing it.
 */
#include "signalling/SignalingClient.h"

#include "core/Log.h"
#include "signalling/ServicePaths.h"
#include "signalling/SignalingCore.h"

SignalingClient::SignalingClient (const juce::String& baseUrlToUse)
    : SignalingClient (baseUrlToUse, Options{})
{
}

SignalingClient::SignalingClient (const juce::String& baseUrlToUse, Options options)
    : baseUrl (baseUrlToUse), transportOptions (options.transport)
{
    logMessage ("SignalingClient created");
    // The core is given *this, so it is made after baseUrl and transportOptions are set, and its
    // thread starts only once the core is fully built.
    core = std::make_unique<SignalingCore> (baseUrl, *this, options);
    core->startThread();
}

SignalingClient::~SignalingClient()
{
    // shutDown runs before reset, so the worker ends while the core and this client still exist.
    core->shutDown();
    core.reset();
}

//==============================================================================
void SignalingClient::startListenerPoll (const juce::String& sessionIdToPoll)
{
    SignalingJob job;
    job.kind = JobKind::pollForAnswer;
    job.id = sessionIdToPoll;
    enqueue (job);
}

void SignalingClient::uploadListenerOffer (const juce::String& sessionIdToUse, const juce::String& listenerId,
                                           const juce::String& offerSdp, const juce::StringArray& candidates,
                                           int bufferMs)
{
    SignalingJob job;
    job.kind = JobKind::uploadListenerOffer;
    job.id = sessionIdToUse;
    // Job fields carry different things for each kind: here detail is the listener id and payload
    // is the offer SDP.
    job.detail = listenerId;
    job.payload = offerSdp;
    job.candidates = candidates;
    job.bufferMs = bufferMs;
    enqueue (job);
}

void SignalingClient::deleteListener (const juce::String& sessionIdToUse, const juce::String& listenerId)
{
    SignalingJob job;
    job.kind = JobKind::deleteListener;
    job.id = sessionIdToUse;
    job.detail = listenerId;
    enqueue (job);
}

void SignalingClient::pauseSession (const juce::String& sessionIdToUse)
{
    SignalingJob job;
    job.kind = JobKind::pauseSession;
    job.id = sessionIdToUse;
    enqueue (job);
}

void SignalingClient::resumeSession (const juce::String& sessionIdToUse)
{
    SignalingJob job;
    job.kind = JobKind::resumeSession;
    job.id = sessionIdToUse;
    enqueue (job);
}

void SignalingClient::updateSessionBuffer (const juce::String& studioId, int bufferMs,
                                           const juce::String& pluginVersion, const juce::String& hostName)
{
    SignalingJob job;
    job.kind = JobKind::updateSessionBuffer;
    job.id = studioId;
    job.bufferMs = bufferMs;
    // Here detail is the plug-in version and payload the host name, which doUpdateSessionBuffer
    // sends as "pluginVersion" and "daw".
    job.detail = pluginVersion;
    job.payload = hostName;
    enqueue (job);
}

void SignalingClient::enqueue (const SignalingJob& job)
{
    core->enqueue (job);
}

//==============================================================================
void SignalingClient::requestControlToken (const juce::String& studioId)
{
    // Runs on the caller's thread and blocks there until the request ends.
    core->requestControlToken (studioId);
}

void SignalingClient::startSession (const juce::String& studioId)
{
    // The link is built before locking, so the mutex covers only the two assignments; the callback
    // runs outside the lock.
    const auto link = servicepaths::listenUrl (baseUrl, studioId);
    {
        const std::lock_guard lock (sessionMutex);
        sessionId = studioId;
        listenUrl = link;
    }
    if (onSessionCreated)
        onSessionCreated (link);
}

juce::String SignalingClient::getSessionTokenHeader() const
{
    return core->sessionTokenHeader();
}

void SignalingClient::setStudioKey (const juce::String& key)
{
    core->setStudioKey (key);
}

juce::String SignalingClient::getAuthHeaders() const
{
    return core->authHeaders();
}

bool SignalingClient::requestStop()
{
    // exchange returns the old flag, which is what tells the caller whether a stop had already
    // been asked.
    return core->stopRequested.exchange (true);
}

void SignalingClient::waitUntilIdle (int timeoutMs)
{
    core->waitUntilIdle (timeoutMs);
}

void SignalingClient::cancelAll()
{
    // The running job is not interrupted: only the flag and the queue are touched, and then the
    // session fields are cleared under their lock.
    core->stopRequested = true;
    core->dropQueuedJobs();
    const std::lock_guard lock (sessionMutex);
    sessionId.clear();
    listenUrl.clear();
}

juce::String SignalingClient::getSessionId() const
{
    const std::lock_guard lock (sessionMutex);
    return sessionId;
}

juce::String SignalingClient::getListenUrl() const
{
    const std::lock_guard lock (sessionMutex);
    return listenUrl;
}
