#pragma once

#include "signalling/SignalingClient.h"
#include "signalling/SignalingJob.h"
#include "signalling/SignalingThread.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

/** The part of the signalling client that its thread and its posted messages refer to: the job queue, the
    flags that end the poll, the control token and the request handlers.

    The client owns it and outlives every use of it except posted messages, which hold the shared alive flag
    and look at the owner link only while that flag is true. */
class SignalingCore
{
public:
    SignalingCore (const juce::String& baseUrl, SignalingClient& owner,
                   const SignalingClient::Options& options);

    /** Destroys the thread object, which waits for a thread that is still finishing a request. */
    ~SignalingCore();

    /** Starts the signalling thread at normal priority. */
    void startThread();

    /** First half of the client's destruction: ends the poll, invalidates posted messages, unlinks the
        owner, asks the thread to exit and waits up to 7 s for it. */
    void shutDown();

    //==============================================================================
    /** Appends a job and wakes the thread. Any thread. */
    void enqueue (SignalingJob job);

    /** Thread loop: waits for a job and takes it, a poll job before any other. False when the thread has
        been asked to exit. Marks the job as running before the queue is unlocked, so that an idle wait
        never sees an empty queue with a job about to start. */
    bool takeNextJob (SignalingJob& job);

    /** Thread loop: the job taken by takeNextJob has returned. */
    void finishJob();

    /** Logs the job and runs its handler. Handlers report through log lines, callbacks and counters. */
    void runJob (const SignalingJob& job);

    /** Runs, in queue order, every queued job that is not a poll job. Called from inside the poll job; stops
        when the thread has been asked to exit, since queued jobs are dropped then. */
    void drainPendingJobs();

    /** See SignalingClient::waitUntilIdle. */
    void waitUntilIdle (int timeoutMs);

    /** Destroys every queued job without running it. */
    void dropQueuedJobs();

    //==============================================================================
    /** The injected millisecond counter. */
    std::int64_t nowMs() const { return clock.monotonicMillis(); }

    /** Passes time on the signalling thread through the injected sleeper. */
    void sleepMs (int milliseconds);

    /** Waits in 100 ms slices, serving queued jobs before each slice and ending early once a stop has been
        requested. */
    void waitInSlices (int milliseconds);

    //==============================================================================
    void setControlToken (const juce::String& token);
    juce::String sessionTokenHeader() const;

    /** The studio's private key, proven on every request about its session. */
    void setStudioKey (const juce::String& key);
    /** "X-Studio-Key: <key>" and, once a token is held, the session token line: the headers of every
        request about the session. Empty lines are left out. */
    juce::String authHeaders() const;

    /** Runs invoke(owner) on the message thread, unless the client has been destroyed by then. */
    void postToOwner (std::function<void (SignalingClient&)> invoke);

    /** Posts onError(word). */
    void postError (const juce::String& word);

    //==============================================================================
    // Request handlers; session ones are in SessionRequests.cpp, listener ones in ListenerPoll.cpp.
    void requestControlToken (const juce::String& studioId);
    void doUpdateSessionBuffer (const SignalingJob& job);
    void doPauseOrResume (const SignalingJob& job, bool pause);
    void doPollForListeners (const juce::String& sessionId);
    void doUploadListenerOffer (const SignalingJob& job);
    void doDeleteListener (const SignalingJob& job);

    //==============================================================================
    const juce::String baseUrl;
    const HttpTransportOptions transport;

    std::atomic<bool> stopRequested{false}; // any thread sets; a starting poll job clears
    std::atomic<bool> skipNextSleep{true};  // signalling thread
    std::atomic<bool> jobRunning{false};    // signalling thread
    std::atomic<SignalingClient*> owner;    // cleared first thing in the client's destructor
    const std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>> (true);

private:
    Clock& clock;
    const std::function<void (int)> sleeper;

    std::unique_ptr<SignalingThread> thread;

    std::mutex queueMutex; // guards queue only; no job runs under it
    std::deque<SignalingJob> queue;
    std::condition_variable workSignal;
    std::condition_variable idleSignal;

    mutable std::mutex tokenMutex; // guards controlToken only; never held with queueMutex
    juce::String controlToken;
    juce::String studioKey; // guarded by tokenMutex; never logged

    JUCE_DECLARE_NON_COPYABLE (SignalingCore)
};
