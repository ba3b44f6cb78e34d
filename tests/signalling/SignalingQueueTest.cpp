/*
 * Tests the client's single worker thread and its job queue. A poll job runs ahead of queued jobs
 * and drains them, and jobs queued during a poll wait go out within a 100 ms slice. It also covers
 * how waitUntilIdle, requestStop, cancelAll and destruction treat running and queued work and
 * posted callbacks, how unknown job kinds are handled, and the thread's name and idle CPU use.
 * Most tests drive the fixture's simulated clock, while a few use a real sleeper and measure wall
 * time. Small helpers time calls, list request targets in order and read Linux /proc.
 */
#include "harness/ClientFixture.h"

#include <chrono>
#include <fstream>
#include <sstream>

namespace
{
using QueueTest = SignalingClientTest;
using Millis = std::chrono::milliseconds;

const char* const emptyTable = R"({"listeners":{}})";
const char* const sessionInUse = R"({"error":"session_in_use"})";
const char* const unavailable = R"({"error":"service_temporarily_unavailable"})";

// Wall-clock duration of one call, truncated to whole milliseconds.
template <typename Call> Millis timed (Call call)
{
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration_cast<Millis> (std::chrono::steady_clock::now() - start);
}

// Turns requests into "METHOD target" strings so their order can be compared as one vector.
std::vector<std::string> targetsOf (const std::vector<RecordedRequest>& requests)
{
    std::vector<std::string> targets;
    for (const auto& request : requests)
        targets.push_back (request.method + " " + request.target);
    return targets;
}

/** The kernel's id of the thread with this name in this process, or -1. */
int threadIdNamed (const std::string& name)
{
    // Each directory under /proc/self/task is one thread, and its comm file holds the thread's
    // name followed by a newline, which trim() removes.
    for (const auto& task :
         juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
        if (task.getChildFile ("comm").loadFileAsString().trim() == juce::String (name))
            return task.getFileName().getIntValue();
    return -1;
}

/** User plus system CPU time of one thread of this process, in clock ticks. */
long cpuTicksOfThread (int threadId)
{
    std::ifstream stat ("/proc/self/task/" + std::to_string (threadId) + "/stat");
    std::string text ((std::istreambuf_iterator<char> (stat)), std::istreambuf_iterator<char>());
    // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
    std::istringstream fields (text.substr (text.rfind (')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Counting starts at 3 because the first token after the name is the state field.
    for (int index = 3; fields >> field; ++index)
    {
        if (index == 14)
            utime = std::stol (field);
        if (index == 15)
        {
            stime = std::stol (field);
            break;
        }
    }
    // Sum of utime and stime in clock ticks; it stays 0 if the file could not be read.
    return utime + stime;
}
} // namespace

TEST_F (QueueTest, APollJobOvertakesQueuedJobsWhichThenRunInOrderAtItsFirstDrain)
{
    Gate gate;
    // The gate holds the pause reply until it is opened, so the other jobs are queued while the
    // thread is busy.
    server->route ("POST", sessionPath + "/pause", gate.hold (Reply (200, "{}")));
    server->route ("GET", sessionPath, {Reply (403, sessionInUse)});

    // The pause keeps the thread busy until everything else is queued.
    client->pauseSession (sessionId);
    ASSERT_TRUE (server->waitForCount ("POST", sessionPath + "/pause", 1));
    client->uploadListenerOffer (sessionId, "L1", "v=0", {"candidate:1"}, 300);
    client->deleteListener (sessionId, "L2");
    client->startListenerPoll (sessionId);
    gate.open();

    ASSERT_TRUE (log.waitFor ("Signaling: doPollForListeners exited"));
    // The poll's first GET comes after the offer and the delete, because the poll job first drains
    // the jobs queued before it, in their queued order.
    EXPECT_EQ (
        targetsOf (server->requests()),
        (std::vector<std::string>{"POST " + sessionPath + "/pause", "POST " + listenerPath ("L1") + "/offer",
                                  "DELETE " + listenerPath ("L2"), "GET " + sessionPath}));

    // The log shows the poll job started before the offer and delete jobs it drained.
    const auto pollLine = log.indexOf ("runJob executing job 3 (pollForAnswer)");
    EXPECT_LT (log.indexOf ("runJob executing job 9 (pauseSession)"), pollLine);
    EXPECT_LT (pollLine, log.indexOf ("runJob executing job 7 (uploadListenerOffer)"));
    EXPECT_LT (log.indexOf ("runJob executing job 7 (uploadListenerOffer)"),
               log.indexOf ("runJob executing job 8 (deleteListener)"));
}

TEST_F (QueueTest, AJobQueuedDuringAPollWaitGoesOutWithinOneSlice)
{
    // A long interval, so that after the two back-to-back polls the thread is plainly waiting.
    intervalMs = 5000;
    serveListeners ("{}");
    client->startListenerPoll (sessionId);
    ASSERT_TRUE (time.waitUntilBlocked());
    ASSERT_EQ (polls().size(), 2u) << "the first two polls follow each other directly";

    const auto waitStarted = time.nowMs();
    client->deleteListener (sessionId, "L9");
    // Advancing exactly one 100 ms slice must be enough for the queued delete to go out.
    ASSERT_TRUE (time.advance (100));

    const auto deletes = server->requestsTo ("DELETE", listenerPath ("L9"));
    ASSERT_EQ (deletes.size(), 1u);
    EXPECT_EQ (deletes[0].atMs - waitStarted, 100);
    // The delete is served inside the wait without triggering an extra poll.
    EXPECT_EQ (polls().size(), 2u);
}

TEST_F (QueueTest, TheRealSleeperWaitsTheIntervalInSlicesAndServesJobsMeanwhile)
{
    // The second argument true selects the real sleeper, so the timings below are wall-clock
    // times.
    makeClient (juce::String (server->baseUrl()), true);
    serveListeners ("{}");
    server->route ("DELETE", listenerPath ("L3"), {Reply (200, "{}")});

    const auto start = std::chrono::steady_clock::now();
    client->startListenerPoll (sessionId);
    ASSERT_TRUE (server->waitForCount ("GET", sessionPath, 2));
    juce::Thread::sleep (300);

    const auto queuedAt = std::chrono::steady_clock::now();
    client->deleteListener (sessionId, "L3");
    ASSERT_TRUE (server->waitForCount ("DELETE", listenerPath ("L3"), 1));
    const auto deletedAfter =
        std::chrono::duration_cast<Millis> (std::chrono::steady_clock::now() - queuedAt);
    // Queued 300 ms into the wait, the delete must go out at a slice boundary, well before the
    // interval ends.
    EXPECT_LT (deletedAfter.count(), 300) << "served at the next 100 ms slice";

    ASSERT_TRUE (server->waitForCount ("GET", sessionPath, 3));
    const auto third = std::chrono::duration_cast<Millis> (std::chrono::steady_clock::now() - start);
    // The third poll still comes after the full wait, showing that serving the delete did not
    // restart or shorten it.
    EXPECT_GE (third.count(), 950);
    EXPECT_LT (third.count(), 2000);
}

TEST_F (QueueTest, WaitUntilIdleReturnsAtOnceWhenIdleAndAfterItsTimeOutWhileAPollRuns)
{
    // With nothing queued or running, waitUntilIdle returns almost at once.
    EXPECT_LT (timed ([&] { client->waitUntilIdle (1000); }).count(), 50);

    serveListeners ("{}");
    client->startListenerPoll (sessionId);
    ASSERT_TRUE (time.waitUntilBlocked());
    // A poll that is waiting still counts as busy, so the call runs to its 300 ms timeout.
    const auto whilePolling = timed ([&] { client->waitUntilIdle (300); });
    EXPECT_GE (whilePolling.count(), 300);
    EXPECT_LT (whilePolling.count(), 1000);
}

TEST_F (QueueTest, WaitUntilIdleReturnsWhenTheRunningAndQueuedJobsAreDone)
{
    // The pause reply is delayed by 300 ms, so idle can only be reached after both the running
    // pause and the queued resume.
    server->route ("POST", sessionPath + "/pause", {Reply (200, "{}").after (300)});
    server->route ("POST", sessionPath + "/resume", {Reply (200, "{}")});
    client->pauseSession (sessionId);
    client->resumeSession (sessionId);

    const auto waited = timed ([&] { client->waitUntilIdle (3000); });
    EXPECT_GE (waited.count(), 250);
    EXPECT_LT (waited.count(), 2000);
    EXPECT_EQ (server->requestsTo ("POST", sessionPath + "/resume").size(), 1u);
}

TEST_F (QueueTest, StoppingThePollLetsTheQueuedJobsRunBeforeTheClientIsIdle)
{
    serveListeners ("{}");
    server->route ("POST", sessionPath + "/pause", {Reply (200, "{}")});
    client->startListenerPoll (sessionId);
    ASSERT_TRUE (time.waitUntilBlocked());

    client->pauseSession (sessionId);
    // false means no stop had been requested yet; the poll exits but the queued pause still runs
    // before the client is idle.
    EXPECT_FALSE (client->requestStop());
    time.runFreely();
    EXPECT_LT (timed ([&] { client->waitUntilIdle (2000); }).count(), 1000);
    EXPECT_EQ (server->requestsTo ("POST", sessionPath + "/pause").size(), 1u);
    EXPECT_EQ (log.countMessage ("Signaling: doPollForListeners exited"), 1);
}

TEST_F (QueueTest, RequestStopReportsWhetherAStopWasAlreadyRequestedAndANewPollClearsIt)
{
    // The first call reports no earlier request and the second reports the first one.
    EXPECT_FALSE (client->requestStop());
    EXPECT_TRUE (client->requestStop());

    serveListeners ("{}");
    client->startListenerPoll (sessionId);
    ASSERT_TRUE (time.waitUntilBlocked());
    // Starting a poll clears the stop flag, so the next request again returns false.
    EXPECT_FALSE (client->requestStop());
}

TEST_F (QueueTest, CancelAllDropsQueuedJobsForgetsTheSessionAndEndsThePollWithinOneSlice)
{
    struct Case
    {
        const char* name;
        Reply pollReply;
    };
    // The poll is cancelled in two states: waiting after a good table, and backing off after an
    // unavailable reply.
    const Case cases[] = {{"between polls", Reply (200, emptyTable)},
                          {"backing off", Reply (403, unavailable)}};

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        destroyClient();
        // A fresh server for each case, so the request counts start from zero.
        server = std::make_unique<ScriptedServer> ("", "", &time.clock);
        server->route ("GET", sessionPath, {c.pollReply});
        server->route ("POST", "/session/control-token", {Reply (200, R"({"token":"tok-7"})")});
        makeClient (juce::String (server->baseUrl()));
        log.clear();

        client->requestControlToken (sessionId);
        client->startSession (sessionId);
        client->startListenerPoll (sessionId);
        ASSERT_TRUE (time.waitUntilBlocked());
        const auto pollsBefore = polls().size();

        client->pauseSession (sessionId);
        client->uploadListenerOffer (sessionId, "L1", "v=0", {}, 200);
        client->deleteListener (sessionId, "L1");
        // Drops the three queued jobs, clears the session id and listen URL, but keeps the control
        // token.
        client->cancelAll();
        EXPECT_TRUE (client->getSessionId().isEmpty());
        EXPECT_TRUE (client->getListenUrl().isEmpty());
        EXPECT_EQ (client->getSessionTokenHeader(), "X-Session-Token: tok-7");

        const auto cancelledAt = time.nowMs();
        // Granting one 100 ms slice is enough for the poll to notice the cancel and exit.
        time.grant (100);
        ASSERT_TRUE (log.waitFor ("Signaling: doPollForListeners exited"));
        EXPECT_EQ (time.nowMs() - cancelledAt, 100);
        EXPECT_LT (timed ([&] { client->waitUntilIdle (1000); }).count(), 500);
        // None of the dropped pause, offer or delete jobs ever reaches the server.
        EXPECT_EQ (server->requests().size(), pollsBefore + 1) << "only the token request and the polls";

        // A poll queued afterwards runs normally.
        time.runFreely();
        client->startListenerPoll (sessionId);
        // The flag set by cancelAll does not stop a poll started later.
        EXPECT_TRUE (server->waitForCount ("GET", sessionPath, pollsBefore + 1));
    }
}

TEST_F (QueueTest, DestroyingTheClientWithCallbacksStillPostedCallsNoneOfThem)
{
    for (const bool deliverFirst : {true, false})
    {
        SCOPED_TRACE (deliverFirst ? "delivered before destruction" : "still queued at destruction");
        newListeners.clear();
        answers.clear();
        errors.clear();
        makeClient (juce::String (server->baseUrl()));
        // A single pass yields one new-listener callback, one answer for B, and one error from C's
        // refused offer.
        serveListeners (R"({"A":{"hasOffer":false},"B":{"hasOffer":true,"hasAnswer":true}})");
        server->route ("GET", listenerPath ("B") + "/answer",
                       {Reply (200, R"({"answer":"v=0 answer","candidates":["candidate:1"]})")});
        server->route ("POST", listenerPath ("C") + "/offer", {Reply (403, sessionInUse)});

        client->uploadListenerOffer (sessionId, "C", "v=0", {}, 200);
        client->startListenerPoll (sessionId);
        // The blocked clock shows that the first pass has finished, so all its callbacks are
        // already posted.
        ASSERT_TRUE (time.waitUntilBlocked()) << "one pass done: everything it posts has been posted";

        if (deliverFirst)
            deliver();
        destroyClient();
        // Pumps the message loop so that any callback still posted would run now if destruction
        // had not cancelled it.
        messages.pumpFor (50);

        const size_t expected = deliverFirst ? 1 : 0;
        EXPECT_EQ (newListeners.size(), expected);
        EXPECT_EQ (answers.size(), expected);
        EXPECT_EQ (errors.size(), expected);
    }
}

TEST_F (QueueTest, AJobOfAnUnknownKindIsLoggedWithAQuestionMarkAndDoesNothing)
{
    server->route ("POST", sessionPath + "/pause", {Reply (200, "{}")});
    for (const int kind : {0, 1, 11, 42, -7})
    {
        // Built directly and passed to enqueue, bypassing the client's public calls so any kind
        // value can be tried.
        SignalingJob job;
        job.kind = kind;
        job.id = sessionId;
        client->enqueue (job);
        client->waitUntilIdle (2000);
        // An unknown kind is logged with "(?)", sends nothing, and leaves the thread serving later
        // jobs.
        EXPECT_EQ (log.countMessage ("Signaling: runJob executing job " + juce::String (kind) + " (?)"), 1)
            << kind;
    }
    EXPECT_TRUE (server->requests().empty());

    client->pauseSession (sessionId);
    client->waitUntilIdle (2000);
    EXPECT_EQ (server->requests().size(), 1u) << "the thread keeps serving";
}

TEST_F (QueueTest, TheThreadIsNamedSignalingHTTPAndIdlesWithoutMeasurableCpu)
{
    destroyClient();
    log.clear();
    makeClient (juce::String (server->baseUrl()), true);
    EXPECT_EQ (log.countMessage ("SignalingClient created"), 1);
    ASSERT_TRUE (log.waitFor ("SignalingThread started"));
    // Finds the worker by its kernel thread name; -1 would mean no thread has that name.
    const int thread = threadIdNamed ("SignalingHTTP");
    ASSERT_GT (thread, 0);

    const auto idleBefore = cpuTicksOfThread (thread);
    juce::Thread::sleep (500);
    // Allows at most one tick, since the thread should be blocked while there is no work.
    EXPECT_LE (cpuTicksOfThread (thread) - idleBefore, 1) << "waiting for work";

    // A 30 s interval keeps the thread in its between-polls wait for the whole measurement.
    intervalMs = 30000;
    serveListeners ("{}");
    client->startListenerPoll (sessionId);
    ASSERT_TRUE (server->waitForCount ("GET", sessionPath, 2));
    // Gives the second poll time to finish its processing before the baseline is taken.
    juce::Thread::sleep (50);
    const auto waitingBefore = cpuTicksOfThread (thread);
    juce::Thread::sleep (500);
    EXPECT_LE (cpuTicksOfThread (thread) - waitingBefore, 1) << "waiting between polls";
}

TEST_F (QueueTest, DestroyingTheClientDuringARequestWaitsForItAndDropsTheQueuedJobs)
{
    // The poll reply is delayed by 300 ms, so destruction starts while the request is still in
    // flight.
    server->route ("GET", sessionPath, {Reply (200, emptyTable).after (300)});
    server->route ("POST", sessionPath + "/pause", {Reply (200, "{}")});
    time.runFreely();
    client->startListenerPoll (sessionId);
    ASSERT_TRUE (server->waitForCount ("GET", sessionPath, 1));
    client->pauseSession (sessionId);
    client->deleteListener (sessionId, "L1");

    const auto took = timed ([&] { destroyClient(); });
    EXPECT_GE (took.count(), 200) << "the request in flight ends first";
    EXPECT_LT (took.count(), 3000);
    EXPECT_EQ (log.countMessage ("Signaling: doPollForListeners exited"), 1);
    // Only the poll GET reached the server; the queued pause and delete were dropped.
    EXPECT_EQ (server->requests().size(), 1u) << "queued jobs are dropped, not run";
}
