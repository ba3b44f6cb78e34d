/*
 * Runs the signalling client's jobs on one worker thread and posts their results back to the
 * owning client on the message thread. Any thread appends jobs under queueMutex, and the worker
 * takes them one at a time, a poll job before any other. While the poll job waits in slices it
 * runs the other queued jobs in queue order, so they are not held up behind it. Callers can block
 * until the queue is empty and no job is running. shutDown() must come before destruction: it
 * clears the alive flag that posted messages check, unlinks the owner and stops the thread.
 */
#include "signalling/SignalingCore.h"

#include "core/Log.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace
{
// The same test serves two sides: takeNextJob picks the first poll job, and drainPendingJobs picks
// the first job that is not one.
bool isPollJob (const SignalingJob& job)
{
    return job.kind == JobKind::pollForAnswer;
}
} // namespace

const char* jobKindName (std::int32_t kind)
{
    switch (kind)
    {
    case JobKind::pollForAnswer:
        return "pollForAnswer";
    case JobKind::uploadListenerOffer:
        return "uploadListenerOffer";
    case JobKind::deleteListener:
        return "deleteListener";
    case JobKind::pauseSession:
        return "pauseSession";
    case JobKind::resumeSession:
        return "resumeSession";
    case JobKind::updateSessionBuffer:
        return "updateSessionBuffer";
    default:
        return "?";
    }
}

// With no injected clock the system clock is used. The thread object is only created here and
// starts when startThread() is called.
SignalingCore::SignalingCore (const juce::String& baseUrlToUse, SignalingClient& ownerClient,
                              const SignalingClient::Options& options)
    : baseUrl (baseUrlToUse), transport (options.transport), owner (&ownerClient),
      clock (options.clock != nullptr ? *options.clock : Clock::system()), sleeper (options.sleep),
      thread (std::make_unique<SignalingThread> (*this))
{
}

SignalingCore::~SignalingCore()
{
    // Members are destroyed in reverse order, so the queue and its mutex would go before the
    // thread. Resetting first keeps them alive until run() has returned.
    thread.reset();
}

void SignalingCore::startThread()
{
    thread->startThread();
}

void SignalingCore::shutDown()
{
    // stopRequested ends the poll's sliced wait, and the alive flag turns every posted message
    // into a no-op.
    stopRequested = true;
    alive->store (false);
    owner = nullptr;

    if (thread->isThreadRunning())
    {
        thread->signalThreadShouldExit();
        {
            // Notifying under the lock means a worker that has checked the predicate but not yet
            // slept cannot miss this wake-up.
            const std::lock_guard lock (queueMutex);
            workSignal.notify_all();
        }
        // If the worker is still busy after 7 s, only a log line is written; the destructor's
        // thread reset then waits with no limit.
        if (! thread->waitForThreadToExit (7000))
            logError ("Signaling: SignalingThread still busy after 7000 ms, waiting for its request to end");
    }
}

//==============================================================================
void SignalingCore::enqueue (SignalingJob job)
{
    const std::lock_guard lock (queueMutex);
    queue.push_back (std::move (job));
    workSignal.notify_one();
}

bool SignalingCore::takeNextJob (SignalingJob& job)
{
    std::unique_lock lock (queueMutex);
    // An exit request wins over queued work: false is returned even when jobs remain.
    workSignal.wait (lock, [this] { return ! queue.empty() || thread->threadShouldExit(); });
    if (thread->threadShouldExit())
        return false;

    auto chosen = std::find_if (queue.begin(), queue.end(), isPollJob);
    if (chosen == queue.end())
        chosen = queue.begin();
    job = std::move (*chosen);
    queue.erase (chosen);
    jobRunning = true;
    return true;
}

void SignalingCore::finishJob()
{
    const std::lock_guard lock (queueMutex);
    jobRunning = false;
    idleSignal.notify_all();
}

void SignalingCore::runJob (const SignalingJob& job)
{
    logMessage ("Signaling: runJob executing job " + juce::String (job.kind) + " (" + jobKindName (job.kind) +
                ")");

    switch (job.kind)
    {
    case JobKind::pollForAnswer:
        doPollForListeners (job.id);
        break;
    case JobKind::uploadListenerOffer:
        doUploadListenerOffer (job);
        break;
    case JobKind::deleteListener:
        doDeleteListener (job);
        break;
    case JobKind::pauseSession:
        doPauseOrResume (job, true);
        break;
    case JobKind::resumeSession:
        doPauseOrResume (job, false);
        break;
    case JobKind::updateSessionBuffer:
        doUpdateSessionBuffer (job);
        break;
    default:
        break;
    }
}

void SignalingCore::drainPendingJobs()
{
    for (;;)
    {
        SignalingJob job;
        {
            const std::lock_guard lock (queueMutex);
            if (thread->threadShouldExit())
                return;
            // The job is moved out and the lock is dropped before it runs, so enqueue and idle
            // waits are never blocked by a request.
            const auto next = std::find_if_not (queue.begin(), queue.end(), isPollJob);
            if (next == queue.end())
                return;
            job = std::move (*next);
            queue.erase (next);
        }
        runJob (job);
    }
}

void SignalingCore::waitUntilIdle (int timeoutMs)
{
    // Real time on purpose: this bounds how long the caller's thread blocks, whatever clock the poll uses.
    using namespace std::chrono;
    const auto start = steady_clock::now();
    for (;;)
    {
        // The deadline is checked before idleness, so a timeout of 0 or less returns at once
        // without looking at the queue.
        if (steady_clock::now() - start >= milliseconds (timeoutMs))
            return;
        std::unique_lock lock (queueMutex);
        const auto idle = [this] { return queue.empty() && ! jobRunning; };
        if (idle())
            return;
        // Waiting in 20 ms slices lets the outer loop re-check the deadline even if no notify
        // arrives.
        idleSignal.wait_for (lock, milliseconds (20), idle);
    }
}

void SignalingCore::dropQueuedJobs()
{
    std::deque<SignalingJob> dropped;
    {
        const std::lock_guard lock (queueMutex);
        // Swapping the queue out means the jobs are destroyed after the lock is released.
        dropped.swap (queue);
    }
}

//==============================================================================
void SignalingCore::sleepMs (int milliseconds)
{
    if (sleeper)
        sleeper (milliseconds);
    else
        std::this_thread::sleep_for (std::chrono::milliseconds (milliseconds));
}

void SignalingCore::waitInSlices (int milliseconds)
{
    // For example, 250 ms is spent as slices of 100, 100 and 50 ms, with queued jobs run before
    // each one.
    for (int elapsed = 0; elapsed < milliseconds; elapsed += 100)
    {
        if (stopRequested)
            return;
        drainPendingJobs();
        sleepMs (std::min (milliseconds - elapsed, 100));
    }
}

//==============================================================================
void SignalingCore::setControlToken (const juce::String& token)
{
    const std::lock_guard lock (tokenMutex);
    controlToken = token;
}

juce::String SignalingCore::sessionTokenHeader() const
{
    const std::lock_guard lock (tokenMutex);
    return controlToken.isEmpty() ? juce::String() : "X-Session-Token: " + controlToken;
}

void SignalingCore::setStudioKey (const juce::String& key)
{
    const std::lock_guard lock (tokenMutex);
    studioKey = key;
}

juce::String SignalingCore::authHeaders() const
{
    const std::lock_guard lock (tokenMutex);
    juce::StringArray lines;
    if (studioKey.isNotEmpty())
        lines.add ("X-Studio-Key: " + studioKey);
    if (controlToken.isNotEmpty())
        lines.add ("X-Session-Token: " + controlToken);
    // A held key and token give two lines joined by a newline; with neither held the result is
    // empty.
    return lines.joinIntoString ("\n");
}

void SignalingCore::postToOwner (std::function<void (SignalingClient&)> invoke)
{
    // The lambda copies the shared alive flag, so the flag outlives the core; core is dereferenced
    // only while the flag is still true.
    juce::MessageManager::callAsync (
        [core = this, stillAlive = alive, invoke = std::move (invoke)]
        {
            if (! stillAlive->load())
                return;
            if (auto* client = core->owner.load())
                invoke (*client);
        });
}

void SignalingCore::postError (const juce::String& word)
{
    postToOwner (
        [word] (SignalingClient& client)
        {
            if (client.onError)
                client.onError (word);
        });
}
