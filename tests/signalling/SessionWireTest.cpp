/*
 * Tests the signalling client against a scripted HTTP server. The first test checks the exact
 * method, path, JSON body bytes and headers that each endpoint sends. Other tests check how ids
 * are percent-encoded into one path segment, how the listen link is built without any request, and
 * which control-token replies replace the held token. They also check what pause, resume and
 * buffer updates log, that a session can be deleted with an id and token copied before cancelAll,
 * and that HTTPS works only when the CA file is supplied.
 */
#include "harness/ClientFixture.h"
#include "harness/TestCertificates.h"
#include "signalling/ServicePaths.h"

namespace
{
using WireTest = SignalingClientTest;
using SessionTest = SignalingClientTest;

// Reply body that ends a listener poll with an error; the HTTPS test sees it arrive as the error
// "session_in_use".
const char* const sessionInUse = R"({"error":"session_in_use"})";
} // namespace

TEST_F (WireTest, EveryEndpointSendsItsMethodPathHeadersAndBodyBytes)
{
    // Plain std::string copy of the session id, spliced into the expected JSON bodies below.
    const std::string s = sessionId.toStdString();
    // One table that asks for L4's answer, then a refusal that ends the poll.
    const auto pollOnceAskingForAnAnswer = [&]
    {
        // Replies are served in order: the first poll sees L4 with both an offer and an answer, so
        // the client goes on to fetch L4's answer, and the next poll gets the refusal.
        server->route ("GET", sessionPath,
                       {Reply (200, R"({"listeners":{"L4":{"hasOffer":true,"hasAnswer":true}}})"),
                        Reply (403, sessionInUse)});
    };
    // One client call and the exact request it must produce; carriesToken says whether
    // X-Session-Token must be present.
    struct Case
    {
        const char* name;
        std::function<void()> act;
        std::string method, target, body;
        bool carriesToken;
    };
    const Case cases[] = {
        {"control token", [&] { client->requestControlToken (sessionId); }, "POST", "/session/control-token",
         "{\r\n  \"studioId\": \"" + s + "\"\r\n}", true},
        {"buffer update",
         [&]
         {
             client->updateSessionBuffer (sessionId, 350, "1.0.21",
                                          juce::CharPointer_UTF8 ("Live \xe2\x80\x94 Suite"));
         },
         "POST", "/session/update",
         "{\r\n  \"studioId\": \"" + s +
             "\",\r\n  \"bufferMs\": 350,\r\n  \"pluginVersion\": \"1.0.21\",\r\n  \"daw\": \"Live \\u2014 "
             "Suite\"\r\n}",
         true},
        {"buffer update without version and host",
         [&] { client->updateSessionBuffer (sessionId, 200, "", ""); }, "POST", "/session/update",
         "{\r\n  \"studioId\": \"" + s + "\",\r\n  \"bufferMs\": 200\r\n}", true},
        {"pause", [&] { client->pauseSession (sessionId); }, "POST", sessionPath + "/pause", "", true},
        {"resume", [&] { client->resumeSession (sessionId); }, "POST", sessionPath + "/resume", "", true},
        {"offer upload",
         [&]
         {
             // The CR LF inside the SDP must appear as the two-character escapes \r\n inside the
             // JSON string.
             client->uploadListenerOffer (sessionId, "L1", "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n",
                                          {"candidate:1 1 udp 2122260223 10.0.0.1 50000 typ host",
                                           "candidate:2 1 udp 1686052607 203.0.113.5 50000 typ srflx"},
                                          250);
         },
         "POST", listenerPath ("L1") + "/offer",
         "{\r\n  \"offer\": \"v=0\\r\\no=- 1 2 IN IP4 0.0.0.0\\r\\n\",\r\n  \"iceCandidates\": [\r\n"
         "    \"candidate:1 1 udp 2122260223 10.0.0.1 50000 typ host\",\r\n"
         "    \"candidate:2 1 udp 1686052607 203.0.113.5 50000 typ srflx\"\r\n  ],\r\n  \"bufferMs\": "
         "250\r\n}",
         true},
        {"offer upload without candidates",
         [&] { client->uploadListenerOffer (sessionId, "L2", "v=0", {}, 200); }, "POST",
         listenerPath ("L2") + "/offer",
         "{\r\n  \"offer\": \"v=0\",\r\n  \"iceCandidates\": [],\r\n  \"bufferMs\": 200\r\n}", true},
        {"listener delete", [&] { client->deleteListener (sessionId, "L3"); }, "DELETE", listenerPath ("L3"),
         "", true},
        {"poll", [&] { client->startListenerPoll (sessionId); }, "GET", sessionPath, "", true},
        {"answer",
         [&]
         {
             // Re-arms the session route, because the earlier poll case used up both replies; this
             // case checks the answer GET, not the poll GET.
             pollOnceAskingForAnAnswer();
             client->startListenerPoll (sessionId);
         },
         "GET", listenerPath ("L4") + "/answer", "", true},
        {"session delete",
         [&] {
             // The session delete goes through the free function with the client's auth headers,
             // so this case checks that those headers carry both the studio key and the token.
             httpDeleteSync (juce::String (server->baseUrl()) + "/session/" + sessionId, 3,
                             client->getAuthHeaders());
         },
         "DELETE", sessionPath, "", true},
    };

    // 64 repeated characters; the header must echo them verbatim.
    const juce::String studioKey (std::string (64, 'c'));
    client->setStudioKey (studioKey);
    // The token is obtained before the loop, so every case expects tok-1 in X-Session-Token.
    server->route ("POST", "/session/control-token", {Reply (200, R"({"token":"tok-1"})")});
    client->requestControlToken (sessionId);
    ASSERT_EQ (client->getSessionTokenHeader(), "X-Session-Token: tok-1");
    // Prepares the replies the poll case will meet; the answer route serves L4's answer whenever
    // the client asks for it.
    pollOnceAskingForAnAnswer();
    server->route ("GET", listenerPath ("L4") + "/answer",
                   {Reply (200, R"({"answer":"v=0","candidates":["c"]})")});
    time.runFreely();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Only this case's new request is checked. For example, the poll case already fetched L4's
        // answer once, so for the answer case before is 1 and index 1 is inspected.
        const auto before = server->requestsTo (c.method, c.target).size();
        c.act();
        ASSERT_TRUE (server->waitForCount (c.method, c.target, before + 1));
        const auto request = server->requestsTo (c.method, c.target)[before];

        EXPECT_EQ (request.body, c.body);
        // Only POST requests carry Content-Length. For pause and resume the body is empty, so the
        // expected value is "0", not an absent header.
        EXPECT_EQ (request.header ("Content-Length"),
                   c.method == "POST" ? std::to_string (c.body.size()) : "");
        // Exactly one Content-Type header, so a duplicated header would fail here.
        EXPECT_EQ (request.headerCount ("Content-Type"), c.method == "POST" ? 1 : 0);
        if (c.method == "POST")
        {
            EXPECT_EQ (request.header ("Content-Type"), "application/json");
        }
        // Every request about the session proves the studio's key, and the session token once it is held.
        EXPECT_EQ (request.headerCount ("X-Studio-Key"), 1);
        EXPECT_EQ (request.header ("X-Studio-Key"), studioKey.toStdString());
        EXPECT_EQ (request.headerCount ("X-Session-Token"), c.carriesToken ? 1 : 0);
        if (c.carriesToken)
        {
            EXPECT_EQ (request.header ("X-Session-Token"), "tok-1");
        }
        // Lets the client's queue drain before the next case, so requests from different cases do
        // not interleave.
        client->waitUntilIdle (2000);
    }
}

TEST_F (WireTest, IdsBecomeSinglePathSegments)
{
    struct Case
    {
        juce::String id;
        juce::String segment;
    };
    // Letters, digits, "_", ".", "~" and "-" pass through unchanged. Everything else is
    // percent-encoded with upper-case hex, including "/", "?", "#", spaces, CR, LF and each UTF-8
    // byte (é is C3 A9, giving %C3%A9). "." and ".." are fully encoded so they cannot act as dot
    // segments.
    const Case cases[] = {
        {"0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0", "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0"},
        {"Abc_9.x~y", "Abc_9.x~y"},
        {"../../turn-credentials?x=1#f", "..%2F..%2Fturn-credentials%3Fx%3D1%23f"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"a b", "a%20b"},
        {"line\r\nX-Evil: 1", "line%0D%0AX-Evil%3A%201"},
        {juce::CharPointer_UTF8 ("caf\xc3\xa9"), "caf%C3%A9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ (servicepaths::segment (c.id), c.segment) << c.id;

    time.runFreely();
    // Checks that the real client call encodes too: "../secret" must reach the server as one
    // segment under the listener path.
    server->route ("DELETE", listenerPath ("..%2Fsecret"), {Reply (200, "{}")});
    client->deleteListener (sessionId, "../secret");
    EXPECT_TRUE (server->waitForCount ("DELETE", listenerPath ("..%2Fsecret"), 1));
    client->deleteListener (sessionId, "..");
    EXPECT_TRUE (server->waitForCount ("DELETE", listenerPath ("%2E%2E"), 1));
}

TEST_F (SessionTest, TheListenLinkIgnoresTrailingSlashesOfTheBaseUrl)
{
    // Zero, one and three trailing slashes must all give the same listen link.
    for (const juce::String base :
         {"https://listen.example", "https://listen.example/", "https://listen.example///"})
    {
        SCOPED_TRACE (base);
        // A fresh client for each base URL, so no state is carried over between iterations.
        makeClient (base);
        sessionsCreated.clear();
        std::vector<juce::Thread::ThreadID> threads;
        client->onSessionCreated = [&] (const juce::String& url)
        {
            sessionsCreated.push_back (url);
            threads.push_back (juce::Thread::getCurrentThreadId());
        };

        client->startSession (sessionId);
        const auto expected = "https://listen.example/listen/" + sessionId;
        EXPECT_EQ (sessionsCreated, std::vector<juce::String>{expected});
        // The callback runs synchronously on the caller's thread, inside startSession.
        EXPECT_EQ (threads, std::vector<juce::Thread::ThreadID>{juce::Thread::getCurrentThreadId()});
        EXPECT_EQ (client->getListenUrl(), expected);
        EXPECT_EQ (client->getSessionId(), sessionId);
    }
}

TEST_F (SessionTest, StartSessionWithoutACallbackOnlyStoresTheSession)
{
    client->onSessionCreated = nullptr;
    client->startSession ("studio-2");
    EXPECT_EQ (client->getSessionId(), "studio-2");
    EXPECT_EQ (client->getListenUrl(), juce::String (server->baseUrl()) + "/listen/studio-2");
    // The listen URL is built from the base URL alone.
    EXPECT_TRUE (server->requests().empty()) << "starting a session is local";
}

// Each case gives the reply to a second token request, the header expected afterwards and the
// exact log lines expected.
TEST_F (SessionTest, TheControlTokenChangesOnlyOnAUsableReply)
{
    struct Case
    {
        const char* name;
        Reply reply;
        juce::String header;
        juce::StringArray lines;
    };
    // Only a 200 reply whose token is a non-empty string without line breaks replaces the old
    // token. Unusable 200 replies are dropped silently. Non-2xx replies and dropped connections
    // log an error with the status, using -1 when there was no reply.
    const Case cases[] = {
        {"new token",
         Reply (200, R"({"token":"new"})"),
         "X-Session-Token: new",
         {"[Orvane Pelko] Signaling: session control token obtained"}},
        {"empty token", Reply (200, R"({"token":""})"), "X-Session-Token: old", {}},
        {"token of the wrong type", Reply (200, R"({"token":42})"), "X-Session-Token: old", {}},
        {"token with a line break", Reply (200, R"({"token":"a\r\nX-Evil: 1"})"), "X-Session-Token: old", {}},
        {"no JSON", Reply (200, "token=new"), "X-Session-Token: old", {}},
        {"empty body", Reply (200, ""), "X-Session-Token: old", {}},
        {"server error",
         Reply (500, R"({"token":"new"})"),
         "X-Session-Token: old",
         {"[Orvane Pelko ERROR] Signaling: control-token failed status=500"}},
        {"refusal",
         Reply (403, sessionInUse),
         "X-Session-Token: old",
         {"[Orvane Pelko ERROR] Signaling: control-token failed status=403"}},
        {"dropped connection",
         Reply::dropped(),
         "X-Session-Token: old",
         {"[Orvane Pelko ERROR] Signaling: control-token failed status=-1"}},
    };

    EXPECT_EQ (client->getSessionTokenHeader(), "") << "no token before the first request";
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Two replies in order: the first installs "old" and the second is the case under test.
        server->route ("POST", "/session/control-token", {Reply (200, R"({"token":"old"})"), c.reply});
        client->requestControlToken (sessionId);
        ASSERT_EQ (client->getSessionTokenHeader(), "X-Session-Token: old");
        // Clearing the log here means only the second request's lines are compared.
        log.clear();

        client->requestControlToken (sessionId);
        EXPECT_EQ (client->getSessionTokenHeader(), c.header);
        EXPECT_EQ (log.lines(), c.lines);
    }
}

TEST_F (SessionTest, ControlTokenRequestsNeedAStudioIdAndSurviveAnUnreachableService)
{
    // An empty studio id sends no request and is not treated as an error.
    client->requestControlToken ("");
    EXPECT_TRUE (server->requests().empty());
    EXPECT_EQ (log.errorCount(), 0);

    // A loopback port with nothing listening; the failure is logged with status -1 and no token is
    // held.
    makeClient ("http://127.0.0.1:" + juce::String (closedLoopbackPort()));
    client->requestControlToken (sessionId);
    EXPECT_EQ (log.countError ("Signaling: control-token failed status=-1"), 1);
    EXPECT_EQ (client->getSessionTokenHeader(), "");
}

TEST_F (SessionTest, PauseAndResumeLogTheirStatusAndNothingElse)
{
    struct Case
    {
        Reply reply;
        int status;
    };
    // Lets the fixture's clock run freely, so the jobs are not held back by simulated waits.
    time.runFreely();
    for (const auto& c :
         {Case{Reply (200, "{}"), 200}, Case{Reply (500, "oops"), 500}, Case{Reply::dropped(), -1}})
    {
        server->route ("POST", sessionPath + "/pause", {c.reply});
        server->route ("POST", sessionPath + "/resume", {c.reply});
        log.clear();
        client->pauseSession (sessionId);
        client->resumeSession (sessionId);
        client->waitUntilIdle (3000);
        // Each job logs its start and then one status line: 200, 500, or -1 for a dropped
        // connection. The reply body is never logged.
        EXPECT_EQ (log.lines(),
                   logLines ({"[Orvane Pelko] Signaling: runJob executing job 9 (pauseSession)",
                              "[Orvane Pelko] Signaling: pauseSession status=" + juce::String (c.status),
                              "[Orvane Pelko] Signaling: runJob executing job 10 (resumeSession)",
                              "[Orvane Pelko] Signaling: resumeSession status=" + juce::String (c.status)}));
    }
}

TEST_F (SessionTest, ABufferUpdateWithoutAStudioIdSendsNothingAndAnyReplyIsIgnored)
{
    server->route ("POST", "/session/update", {Reply (500, "broken")});
    log.clear();
    // With an empty id the job still runs and logs its start but sends nothing. The second call's
    // 500 reply produces no log line.
    client->updateSessionBuffer ("", 200, "1.0.21", "Host");
    client->updateSessionBuffer (sessionId, 200, "1.0.21", "Host");
    client->waitUntilIdle (3000);
    EXPECT_EQ (server->requests().size(), 1u);
    EXPECT_EQ (log.lines(),
               logLines ({"[Orvane Pelko] Signaling: runJob executing job 12 (updateSessionBuffer)",
                          "[Orvane Pelko] Signaling: runJob executing job 12 (updateSessionBuffer)"}));
}

TEST_F (SessionTest, TheSessionDeleteUsesTheIdAndTokenCopiedBeforeCancelAll)
{
    server->route ("POST", "/session/control-token", {Reply (200, R"({"token":"tok-9"})")});
    server->route ("DELETE", sessionPath, {Reply (200, "")});
    client->requestControlToken (sessionId);
    client->startSession (sessionId);

    // Id and token header are copied before cancelAll, which clears the session id.
    const auto copiedId = client->getSessionId();
    const auto copiedHeader = client->getSessionTokenHeader();
    client->cancelAll();
    ASSERT_TRUE (client->getSessionId().isEmpty());

    // The copied values are enough to delete the session afterwards; the request must still carry
    // tok-9.
    EXPECT_TRUE (httpDeleteSync (client->getBaseUrl() + "/session/" + copiedId, 3, copiedHeader,
                                 client->getTransportOptions()));
    const auto deletes = server->requestsTo ("DELETE", sessionPath);
    ASSERT_EQ (deletes.size(), 1u);
    EXPECT_EQ (deletes[0].header ("X-Session-Token"), "tok-9");
}

TEST_F (WireTest, TheClientSpeaksHttpsToAServerThatItsCaFileVouchesFor)
{
    // HTTPS server that shares the fixture's clock; its certificate is vouched for by the test CA.
    auto secure = ScriptedServer::https (&time.clock);
    secure->route ("POST", "/session/control-token", {Reply (200, R"({"token":"tls-token"})")});
    secure->route ("GET", sessionPath, {Reply (403, sessionInUse)});
    const HttpTransportOptions trust{TestCertificates::shared().caCert.getFullPathName()};

    // The third argument supplies the transport options carrying the CA file path; the client must
    // keep them as given.
    makeClient (juce::String (secure->baseUrl()), false, trust);
    EXPECT_EQ (client->getTransportOptions().caFile, trust.caFile);
    client->requestControlToken (sessionId);
    EXPECT_EQ (client->getSessionTokenHeader(), "X-Session-Token: tls-token");
    time.runFreely();
    client->startListenerPoll (sessionId);
    ASSERT_TRUE (log.waitFor ("Signaling: doPollForListeners exited"));
    // Callbacks are posted rather than called on the worker thread; deliver() runs them here, and
    // the refusal arrives as an error.
    deliver();
    EXPECT_EQ (errors, std::vector<juce::String>{"session_in_use"});

    // Without the CA file the same server is not trusted.
    makeClient (juce::String (secure->baseUrl()));
    client->requestControlToken (sessionId);
    EXPECT_EQ (log.countError ("Signaling: control-token failed status=-1"), 1);
    EXPECT_EQ (client->getSessionTokenHeader(), "");
}
