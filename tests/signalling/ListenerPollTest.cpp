/*
 * Exercises the signalling client's listener poll, its answer fetch and its one-off listener jobs
 * through the shared SignalingClientTest fixture. The fixture supplies a client and a
 * ScriptedServer whose route lists give their replies in turn, plus a virtual clock.
 * waitUntilBlocked lets the poll thread run until it sleeps, and advance moves virtual time so
 * later polls happen on demand. Where a test instead waits on log lines, runFreely is used. After
 * deliver, the fixture's vectors hold what the client reported, and tests compare them with the
 * recorded requests and log lines. Request times are virtual milliseconds, so gaps are exact.
 */
#include "harness/ClientFixture.h"

namespace
{
using ListenerPollTest = SignalingClientTest;
using AnswerFetchTest = SignalingClientTest;
using ListenerJobsTest = SignalingClientTest;

// Refusal bodies carrying the two words the client acts on; other 403 bodies are ignored, as
// RefusalsWithoutAKnownWordAreNeitherFailuresNorBackOffs shows.
const std::string sessionInUse = R"({"error":"session_in_use"})";
const std::string unavailable = R"({"error":"service_temporarily_unavailable"})";

std::string table (const std::string& listenersJson)
{
    // table ("{}") gives {"listeners":{}}. The argument is inserted unchecked, so tests can also
    // build tables whose listeners value is not an object.
    return R"({"listeners":)" + listenersJson + "}";
}

/** Virtual milliseconds between consecutive requests. */
std::vector<std::int64_t> gapsBetween (const std::vector<RecordedRequest>& requests)
{
    // n requests give n - 1 gaps; times 0, 0, 1000 give {0, 1000}, and fewer than two requests
    // give none.
    std::vector<std::int64_t> gaps;
    for (size_t i = 1; i < requests.size(); ++i)
        gaps.push_back (requests[i].atMs - requests[i - 1].atMs);
    return gaps;
}

/** The error lines, without their tag. */
juce::StringArray errorLines (const LogCapture& log)
{
    // Info lines are dropped, and everything up to the first "] " is cut from error lines, so a
    // test can compare the complete list of error messages.
    juce::StringArray errors;
    for (const auto& line : log.lines())
        if (line.startsWith ("[Orvane Pelko ERROR] "))
            errors.add (line.fromFirstOccurrenceOf ("] ", false, false));
    return errors;
}
} // namespace

//==============================================================================
TEST_F (ListenerPollTest, AListenerWithoutAnOfferIsAnnouncedOnceAndAgainAfter15Seconds)
{
    // B has an offer, so only A is announced. The first poll skips its sleep, so two polls run at
    // once. After 14000 and then 1000 more there are 2 + 15 = 17 polls, and A's 15 s
    // re-announcement falls on the last.
    serveListeners (R"({"A":{"hasOffer":false},"B":{"hasOffer":true}})");
    client->startListenerPoll (sessionId);
    ASSERT_TRUE (time.waitUntilBlocked());
    deliver();
    EXPECT_EQ (newListeners, std::vector<juce::String>{"A"}) << "B already has an offer";

    ASSERT_TRUE (time.advance (14000));
    deliver();
    EXPECT_EQ (newListeners, std::vector<juce::String>{"A"});

    ASSERT_TRUE (time.advance (1000));
    deliver();
    EXPECT_EQ (newListeners, (std::vector<juce::String>{"A", "A"}));
    EXPECT_EQ (polls().size(), 17u) << "two at once, then one per second";
    EXPECT_EQ (log.countMessage ("Signaling: new listener detected: A"), 1);
    EXPECT_EQ (log.countMessage ("Signaling: re-announcing listener with no offer: A"), 1);
    EXPECT_EQ (log.countMessage ("Signaling: immediate first poll — skipping sleep"), 1);
    EXPECT_EQ (log.count (": B"), 0);
}

TEST_F (ListenerPollTest, AListenerThatLeavesTheTableAndComesBackIsAnnouncedAsNew)
{
    // The immediate second poll consumes the first two replies at once, so A is seen and then
    // forgotten before the first check. The third reply, a second later, brings A back as a new
    // listener with a second detection line.
    server->route (
        "GET", sessionPath,
        {Reply (200, table (R"({"A":{}})")), Reply (200, table ("{}")), Reply (200, table (R"({"A":{}})"))});
    client->startListenerPoll (sessionId);
    ASSERT_TRUE (time.waitUntilBlocked());
    deliver();
    EXPECT_EQ (newListeners, std::vector<juce::String>{"A"});
    EXPECT_EQ (client->getListenerCount(), 0) << "the empty table forgets every listener";

    ASSERT_TRUE (time.advance (1000));
    deliver();
    EXPECT_EQ (newListeners, (std::vector<juce::String>{"A", "A"}));
    EXPECT_EQ (log.countMessage ("Signaling: new listener detected: A"), 2);
    EXPECT_EQ (client->getListenerCount(), 1);
}

TEST_F (ListenerPollTest, TheCountersFollowTheTable)
{
    struct Case
    {
        const char* listeners;
        int listenerCount, answered, notListening;
    };
    // Traced over these cases: every key counts as a listener whatever its value, even 5 or null.
    // answered counts hasAnswer true. notListening counts only a listener that has an answer and
    // listening false. So A without an answer in the fourth case is not counted, and neither is B
    // without a listening key in the second. restart gives each case a new client.
    const Case cases[] = {
        {"{}", 0, 0, 0},
        {R"({"A":{"hasOffer":true,"hasAnswer":true,"listening":false},"B":{"hasOffer":true,"hasAnswer":true}})",
         2, 2, 1},
        {R"({"A":{"hasAnswer":true,"listening":true}})", 1, 1, 0},
        {R"({"A":{"hasAnswer":false,"listening":false}})", 1, 0, 0},
        {R"({"A":5,"B":"x","C":null,"D":[]})", 4, 0, 0},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.listeners);
        restart();
        serveListeners (c.listeners);
        for (const auto* id : {"A", "B"})
            server->route ("GET", listenerPath (id) + "/answer",
                           {Reply (200, R"({"answer":"v=0","candidates":["c"]})")});

        client->startListenerPoll (sessionId);
        ASSERT_TRUE (time.waitUntilBlocked());
        EXPECT_EQ (client->getListenerCount(), c.listenerCount);
        EXPECT_EQ (client->getAnsweredCount(), c.answered);
        EXPECT_EQ (client->getNotListeningCount(), c.notListening);
        EXPECT_EQ (client->getConsecutivePollFailures(), 0);
    }
}

TEST_F (ListenerPollTest, RepliesWithoutAUsableTableZeroTheCountersButKeepTheKnownListeners)
{
    const std::string cases[] = {
        "",
        "not json",
        "{}",
        "[1,2]",
        table ("[]"),
        table ("5"),
        table (R"("A")"),
        R"({"listeners":{"A":{"hasOff)",
        "\xff\xfe{\"listeners\":{}}",
        std::string (100000, '['),
        std::string (50000, '{'),
    };

    // An empty, non-JSON, truncated or wrong-typed reply, invalid leading bytes, or nesting 100000
    // or 50000 deep all leave the counters at zero. None counts as a failure or logs an error.
    // Unlike the empty table above, such a reply does not forget A. So the good reply a second
    // later finds 2 listeners and does not announce A again.
    for (const auto& body : cases)
    {
        SCOPED_TRACE (body.substr (0, 40));
        newListeners.clear();
        restart();
        const auto good = Reply (200, table (R"({"A":{"hasOffer":false},"B":{"hasOffer":true}})"));
        server->route ("GET", sessionPath, {good, Reply (200, body), good});

        client->startListenerPoll (sessionId);
        ASSERT_TRUE (time.waitUntilBlocked());
        EXPECT_EQ (client->getListenerCount(), 0);
        EXPECT_EQ (client->getAnsweredCount(), 0);
        EXPECT_EQ (client->getNotListeningCount(), 0);
        EXPECT_EQ (client->getConsecutivePollFailures(), 0);

        ASSERT_TRUE (time.advance (1000));
        deliver();
        EXPECT_EQ (client->getListenerCount(), 2);
        EXPECT_EQ (newListeners, std::vector<juce::String>{"A"})
            << "A is still known, so not announced again";
        EXPECT_EQ (log.errorCount(), 0);
    }
}

//==============================================================================
TEST_F (ListenerPollTest, FailuresAreCountedAndReportNetworkUnreachableOnceAtTheThird)
{
    // Four 500s, a table, then 502. The two immediate polls and four advances make six polls.
    // network_unreachable is reported once when the count reaches 3, not again at 4. The table
    // resets the count and fires onServiceReachable once, and the 502 starts again at 1. Failures
    // keep the normal one-second interval.
    server->route (
        "GET", sessionPath,
        {Reply (500), Reply (500), Reply (500), Reply (500), Reply (200, table ("{}")), Reply (502)});
    int reachableAgain = 0;
    client->onServiceReachable = [&] { ++reachableAgain; };
    client->startListenerPoll (sessionId);
    ASSERT_TRUE (time.waitUntilBlocked());
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE (time.advance (1000));
    deliver();

    EXPECT_EQ (errors, std::vector<juce::String>{"network_unreachable"});
    EXPECT_EQ (errorLines (log), logLines ({"Signaling: poll failed status=500 (1 seguidos)",
                                            "Signaling: poll failed status=500 (2 seguidos)",
                                            "Signaling: poll failed status=500 (3 seguidos)",
                                            "Signaling: poll failed status=500 (4 seguidos)",
                                            "Signaling: poll failed status=502 (1 seguidos)"}));
    EXPECT_EQ (client->getConsecutivePollFailures(), 1);
    EXPECT_EQ (reachableAgain, 1) << "the table after the trouble, once";
    EXPECT_EQ (gapsBetween (polls()), (std::vector<std::int64_t>{0, 1000, 1000, 1000, 1000}))
        << "failures wait the normal interval";
}

TEST_F (ListenerPollTest, AnUnreachableServiceFailsWithStatusMinusOne)
{
    // Pointed at a closed loopback port, each poll logs curl's connect error and a failure with
    // status -1. The two immediate polls reach a count of 2, and the third, after 1000, reaches 3
    // and reports network_unreachable.
    makeClient ("http://127.0.0.1:" + juce::String (closedLoopbackPort()));
    client->startListenerPoll (sessionId);
    ASSERT_TRUE (time.waitUntilBlocked());
    EXPECT_EQ (log.countError ("Signaling: poll failed status=-1 (1 seguidos)"), 1);
    EXPECT_EQ (log.countError ("Signaling: poll failed status=-1 (2 seguidos)"), 1);
    EXPECT_EQ (log.countError ("Signaling: curl GET failed: Couldn't connect to server"), 2);

    ASSERT_TRUE (time.advance (1000));
    deliver();
    EXPECT_EQ (errors, std::vector<juce::String>{"network_unreachable"});
}

TEST_F (ListenerPollTest, RefusalsWithoutAKnownWordAreNeitherFailuresNorBackOffs)
{
    for (const std::string body : {R"({"error":"forbidden"})", "{}", "", "denied", R"({"error":5})"})
    {
        SCOPED_TRACE (body);
        errors.clear();
        restart();
        // The 403 sits between two 500s and leaves the count at 1; the next 500 makes 2. No error
        // word is reported, and the 403 gets the normal 1000 wait, not a back-off.
        server->route ("GET", sessionPath, {Reply (500), Reply (403, body), Reply (500)});

        client->startListenerPoll (sessionId);
        ASSERT_TRUE (time.waitUntilBlocked());
        EXPECT_EQ (client->getConsecutivePollFailures(), 1) << "the refusal leaves the count alone";
        ASSERT_TRUE (time.advance (1000));
        deliver();

        EXPECT_EQ (client->getConsecutivePollFailures(), 2);
        EXPECT_EQ (log.countError ("Signaling: poll failed status=500 (2 seguidos)"), 1);
        EXPECT_TRUE (errors.empty());
        EXPECT_EQ (gapsBetween (polls()), (std::vector<std::int64_t>{0, 1000}));
    }
}

TEST_F (ListenerPollTest, SessionInUseEndsThePoll)
{
    // The 403 session_in_use on the second poll ends the poll, reports the word and leaves a stop
    // request. The pause sent afterwards shows the thread still takes jobs once the poll is over.
    server->route ("GET", sessionPath, {Reply (200, table ("{}")), Reply (403, sessionInUse)});
    server->route ("POST", sessionPath + "/pause", {Reply (200, "{}")});
    time.runFreely();
    client->startListenerPoll (sessionId);
    ASSERT_TRUE (log.waitFor ("Signaling: doPollForListeners exited"));
    deliver();

    EXPECT_EQ (polls().size(), 2u);
    EXPECT_EQ (errors, std::vector<juce::String>{"session_in_use"});
    EXPECT_EQ (errorLines (log),
               logLines ({juce::String::fromUTF8 ("Signaling: poll 403 session_in_use — stopping poll")}));
    EXPECT_TRUE (client->requestStop()) << "the poll left a stop request behind";

    client->pauseSession (sessionId);
    client->waitUntilIdle (2000);
    EXPECT_EQ (server->requestsTo ("POST", sessionPath + "/pause").size(), 1u)
        << "the thread goes on serving";
}

TEST_F (ListenerPollTest, ServiceUnavailableBacksOffFromOneSecondDoublingUpTo30)
{
    struct Case
    {
        const char* name;
        std::vector<Reply> replies;
        std::vector<std::int64_t> gaps;
        size_t unavailableWords;
    };
    // Worked gaps: 1000, 2000, 4000, 8000, 16000, then 32000 capped to 30000. In the second case
    // the table resets the back-off, so the next unavailable waits 1000 again. In the third, the
    // 500 takes the normal path, whose first sleep is skipped (gap 0). The following unavailable
    // still waits 2000, so a failure does not reset the doubling. Every case ends with
    // session_in_use, which stops the poll.
    const Case cases[] = {
        {"in a row",
         {Reply (403, unavailable), Reply (403, unavailable), Reply (403, unavailable),
          Reply (403, unavailable), Reply (403, unavailable), Reply (403, unavailable),
          Reply (403, unavailable), Reply (403, sessionInUse)},
         {1000, 2000, 4000, 8000, 16000, 30000, 30000},
         7},
        // The table ends the back-off; being the first pass to reach the sleep, it also skips it.
        {"reset by a table",
         {Reply (403, unavailable), Reply (403, unavailable), Reply (200, table ("{}")),
          Reply (403, unavailable), Reply (403, sessionInUse)},
         {1000, 2000, 0, 1000},
         3},
        {"kept across a failure",
         {Reply (403, unavailable), Reply (500), Reply (403, unavailable), Reply (403, sessionInUse)},
         {1000, 0, 2000},
         2},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        errors.clear();
        restart();
        server->route ("GET", sessionPath, c.replies);

        time.runFreely();
        client->startListenerPoll (sessionId);
        ASSERT_TRUE (log.waitFor ("Signaling: doPollForListeners exited"));
        deliver();

        EXPECT_EQ (gapsBetween (polls()), c.gaps);
        std::vector<juce::String> expectedWords (c.unavailableWords, "service_temporarily_unavailable");
        expectedWords.push_back ("session_in_use");
        EXPECT_EQ (errors, expectedWords);
    }
}

TEST_F (ListenerPollTest, ThePollIntervalComesFromTheCallbackWithA1000MillisecondFloor)
{
    struct Case
    {
        int callbackValue; // negative: no callback
        std::int64_t interval;
    };
    for (const auto& c :
         {Case{2500, 2500}, Case{45000, 45000}, Case{400, 1000}, Case{0, 1000}, Case{-1, 1000}})
    {
        SCOPED_TRACE (c.callbackValue);
        intervalMs = c.callbackValue;
        restart();
        serveListeners ("{}");

        client->startListenerPoll (sessionId);
        ASSERT_TRUE (time.waitUntilBlocked());
        // Stopping 100 short of the interval proves there is no third poll yet; the last 100
        // brings it. The first gap, 0, is the immediate second poll. Values under 1000, 0 and no
        // callback all give 1000, while larger ones are used as given.
        ASSERT_TRUE (time.advance (c.interval - 100));
        EXPECT_EQ (polls().size(), 2u);
        ASSERT_TRUE (time.advance (100));
        ASSERT_EQ (polls().size(), 3u);
        EXPECT_EQ (gapsBetween (polls()), (std::vector<std::int64_t>{0, c.interval}));
    }
}

//==============================================================================
TEST_F (AnswerFetchTest, AnAnswerWithCandidatesIsFetchedOnceAndHandedOn)
{
    serveListeners (R"({"L1":{"hasOffer":true,"hasAnswer":true}})");
    server->route ("GET", listenerPath ("L1") + "/answer",
                   {Reply (200, R"({"answer":"v=0 answer","candidates":["candidate:1","candidate:2"]})")});
    client->startListenerPoll (sessionId);
    ASSERT_TRUE (time.waitUntilBlocked());
    // Three seconds give more polls that list L1 with an answer, yet the answer is fetched and
    // handed on only once, candidates in order.
    ASSERT_TRUE (time.advance (3000));
    deliver();

    ASSERT_EQ (answers.size(), 1u);
    EXPECT_EQ (answers[0].listenerId, "L1");
    EXPECT_EQ (answers[0].sdp, "v=0 answer");
    EXPECT_EQ (answers[0].candidates, juce::StringArray ("candidate:1", "candidate:2"));
    EXPECT_EQ (server->requestsTo ("GET", listenerPath ("L1") + "/answer").size(), 1u);
    EXPECT_EQ (log.countMessage ("Signaling: answer received for listener L1"), 1);
}

TEST_F (AnswerFetchTest, AnAnswerWithoutCandidatesIsAskedForTwiceMoreHalfASecondApart)
{
    struct Case
    {
        const char* name;
        std::vector<Reply> replies;
        std::vector<std::int64_t> gaps;
        juce::String sdp;
        juce::StringArray candidates;
    };
    // Traced: an answer without candidates is fetched twice more, 500 apart, and a newer answer
    // with candidates wins (v=1 on the second try). A failed retry keeps the earlier v=0. A
    // candidates value that is not a list counts as none. A list holding one text, c, is enough to
    // stop retrying, and its other entries are dropped. Each case hands on exactly one answer.
    const Case cases[] = {
        {"never any candidates", {Reply (200, R"({"answer":"v=0","candidates":[]})")}, {500, 500}, "v=0", {}},
        {"candidates at the second attempt",
         {Reply (200, R"({"answer":"v=0","candidates":[]})"),
          Reply (200, R"({"answer":"v=1","candidates":["c"]})")},
         {500},
         "v=1",
         {"c"}},
        {"later attempts fail",
         {Reply (200, R"({"answer":"v=0","candidates":[]})"), Reply (500)},
         {500, 500},
         "v=0",
         {}},
        {"candidates that are not a list",
         {Reply (200, R"({"answer":"v=0","candidates":"c"})")},
         {500, 500},
         "v=0",
         {}},
        {"candidates that are not texts",
         {Reply (200, R"({"answer":"v=0","candidates":[1,{"a":"b"},null,"c"]})")},
         {},
         "v=0",
         {"c"}},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        answers.clear();
        restart();
        serveListeners (R"({"L1":{"hasOffer":true,"hasAnswer":true}})");
        server->route ("GET", listenerPath ("L1") + "/answer", c.replies);

        client->startListenerPoll (sessionId);
        ASSERT_TRUE (time.waitUntilBlocked());
        ASSERT_TRUE (time.advance (1000)) << "room for the pauses between attempts";
        deliver();

        EXPECT_EQ (gapsBetween (server->requestsTo ("GET", listenerPath ("L1") + "/answer")), c.gaps);
        ASSERT_EQ (answers.size(), 1u);
        EXPECT_EQ (answers[0].sdp, c.sdp);
        EXPECT_EQ (answers[0].candidates, c.candidates);
        EXPECT_EQ (log.errorCount(), 0);
    }
}

TEST_F (AnswerFetchTest, AnAnswerThatCannotBeFetchedIsFetchedAgainAtTheNextPoll)
{
    struct Case
    {
        const char* name;
        Reply failing;
    };
    // Each bad reply, including one over maxHttpResponseBytes, fails an attempt. Three attempts
    // 500 apart give one error line, and the fourth fetch, from the next poll, gets v=9. The last
    // gap is 0 because that poll is the immediate second one.
    const Case cases[] = {
        {"server error", Reply (500, R"({"answer":"v=0","candidates":["c"]})")},
        {"no answer yet", Reply (200, R"({"candidates":["c"]})")},
        {"answer of the wrong type", Reply (200, R"({"answer":{"sdp":"v=0"},"candidates":["c"]})")},
        {"not JSON", Reply (200, "v=0")},
        {"dropped connection", Reply::dropped()},
        {"oversized", Reply (200, std::string (maxHttpResponseBytes + 10, ' '))},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        answers.clear();
        restart();
        serveListeners (R"({"L1":{"hasOffer":true,"hasAnswer":true}})");
        server->route (
            "GET", listenerPath ("L1") + "/answer",
            {c.failing, c.failing, c.failing, Reply (200, R"({"answer":"v=9","candidates":["c"]})")});

        client->startListenerPoll (sessionId);
        ASSERT_TRUE (time.waitUntilBlocked());
        ASSERT_TRUE (time.advance (1000)) << "room for the pauses between attempts";
        deliver();

        const auto fetches = server->requestsTo ("GET", listenerPath ("L1") + "/answer");
        ASSERT_EQ (fetches.size(), 4u) << "three attempts, then again at the next poll";
        EXPECT_EQ (gapsBetween (fetches), (std::vector<std::int64_t>{500, 500, 0}));
        EXPECT_EQ (log.countError ("Signaling: answer fetch failed for L1 — will retry on next poll"), 1);
        ASSERT_EQ (answers.size(), 1u);
        EXPECT_EQ (answers[0].sdp, "v=9");
    }
}

//==============================================================================
TEST_F (ListenerJobsTest, AnOfferUploadReportsRefusalsAndLogsAndReportsOtherFailuresWithTheBody)
{
    struct Case
    {
        const char* name;
        Reply reply;
        int status;
        std::vector<juce::String> words;
        juce::StringArray errorLines;
    };
    // The literal in the non-UTF-8 case is split because a hex escape takes every following hex
    // digit, and a, b and c are hex digits. The logged body shows each of the two bytes and the
    // newline as ?. A dropped connection logs status=-1 and nothing after the colon. sdp_len=3 is
    // the length of v=0.
    const Case cases[] = {
        {"accepted", Reply (200, "{}"), 200, {}, {}},
        {"session in use", Reply (403, sessionInUse), 403, {"session_in_use"}, {}},
        {"service unavailable", Reply (403, unavailable), 403, {"service_temporarily_unavailable"}, {}},
        {"other refusal",
         Reply (403, R"({"error":"forbidden"})"),
         403,
         {},
         {R"(Signaling: uploadListenerOffer failed: {"error":"forbidden"})"}},
        {"server error", Reply (500, "boom"), 500, {}, {"Signaling: uploadListenerOffer failed: boom"}},
        {"body that is not UTF-8",
         Reply (500, "\xff\xfe"
                     "abc\n"),
         500,
         {},
         {"Signaling: uploadListenerOffer failed: ??abc?"}},
        {"dropped connection", Reply::dropped(), -1, {}, {"Signaling: uploadListenerOffer failed: "}},
    };

    time.runFreely();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        errors.clear();
        failedOffers.clear();
        server->route ("POST", listenerPath ("L1") + "/offer", {c.reply});
        // Read after the route is set, so one new request per case shows the upload is sent once
        // and not retried.
        const auto before = server->requests().size();
        log.clear();

        client->uploadListenerOffer (sessionId, "L1", "v=0", {"c1", "c2"}, 200);
        client->waitUntilIdle (3000);
        deliver();

        EXPECT_EQ (server->requests().size(), before + 1) << "sent once";
        EXPECT_EQ (errors, c.words);
        EXPECT_EQ (log.countMessage ("Signaling: uploadListenerOffer lid=L1 sdp_len=3 candidates=2"), 1);
        EXPECT_EQ (log.countMessage ("Signaling: uploadListenerOffer status=" + juce::String (c.status)), 1);
        EXPECT_EQ (errorLines (log), c.errorLines);
        // Every failure that does not end the session ends in the listener's removal.
        EXPECT_EQ (failedOffers,
                   c.errorLines.isEmpty() ? std::vector<juce::String>{} : std::vector<juce::String>{"L1"});
    }
}

TEST_F (ListenerJobsTest, AListenerDeleteIgnoresItsResult)
{
    time.runFreely();
    // Whatever comes back, 200, 404, 500 or a dropped connection, the job logs the same two info
    // lines and no error.
    for (const auto& reply : {Reply (200, "{}"), Reply (404), Reply (500, "x"), Reply::dropped()})
    {
        server->route ("DELETE", listenerPath ("L1"), {reply});
        log.clear();
        client->deleteListener (sessionId, "L1");
        client->waitUntilIdle (3000);
        EXPECT_EQ (log.lines(),
                   logLines ({"[Orvane Pelko] Signaling: runJob executing job 8 (deleteListener)",
                              "[Orvane Pelko] Signaling: deleteListener lid=L1"}));
    }
}

TEST_F (ListenerJobsTest, MalformedRepliesNeverStopTheSignallingThread)
{
    // sizeof - 1 drops only the terminating NUL, and the length-taking string constructor keeps
    // the NUL inside the key.
    static constexpr char withNul[] = "{\"listeners\":{\"A\0B\":{}}}";
    const Reply replies[] = {
        Reply (200, std::string (3 * 1024 * 1024, '{')),
        Reply (200, std::string (1024 * 1024, '[')),
        Reply (403, std::string (200000, '[')),
        Reply (200, "\xc3\x28\xa0\xa1\xe2\x28\xa1"),
        Reply (403, "\xff\xfe\xfd"),
        Reply (200, std::string (withNul, sizeof (withNul) - 1)),
        Reply (200, R"({"listeners":{"":{"hasAnswer":true}}})"),
        Reply (200, R"({"listeners":{"A":{"hasOffer":"yes","hasAnswer":[]}}})"),
        Reply (200, R"({"listeners":{"A":{"hasAnswer":true}}, "answer":5})"),
        Reply (200, R"({"answer":"v=0","candidates":[[[["deep"]]]]})"),
        Reply (403, R"({"error":{"word":"session_in_use"}})"),
        Reply::dropped(),
    };

    time.runFreely();
    server->route ("POST", sessionPath + "/pause", {Reply (200, "{}")});
    for (const auto& reply : replies)
    {
        SCOPED_TRACE (reply.body.substr (0, 30));
        // Each reply goes to the first poll, the answer fetch and the offer upload, and the
        // session_in_use after it ends the poll. Seeing the exit line and then a served pause
        // shows the thread survived the malformed body.
        server->route ("GET", sessionPath, {reply, Reply (403, sessionInUse)});
        server->route ("GET", listenerPath ("A") + "/answer", {reply});
        server->route ("POST", listenerPath ("A") + "/offer", {reply});
        // Counts are taken before each pass, so the waits need one more exit and one more pause
        // than already seen.
        const auto pausesBefore = server->requestsTo ("POST", sessionPath + "/pause").size();
        const auto exitsBefore = log.count ("Signaling: doPollForListeners exited");

        client->uploadListenerOffer (sessionId, "A", "v=0", {}, 200);
        client->startListenerPoll (sessionId);
        ASSERT_TRUE (log.waitForCount ("Signaling: doPollForListeners exited", exitsBefore + 1));
        client->pauseSession (sessionId);
        ASSERT_TRUE (server->waitForCount ("POST", sessionPath + "/pause", pausesBefore + 1));
        deliver();
    }
}
