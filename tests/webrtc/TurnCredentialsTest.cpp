/*
 * Tests the TURN credential helpers and httpGetBody. The helpers build the request URL with the
 * session id percent-escaped, accept a reply only as a non-empty JSON array, and treat a cached
 * reply as fresh for under four hours. The httpGetBody cases run against a ScriptedServer while
 * LogCapture records the log. A 200 returns its body; any other status, a refused connection, a
 * timeout, a cleared alive flag or an untrusted certificate returns an empty string and logs one
 * error.
 */
#include "webrtc/TurnCredentials.h"
#include "harness/Curl.h"
#include "harness/LogCapture.h"
#include "harness/ScriptedServer.h"
#include "harness/TestCertificates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace
{
using Clock = std::chrono::steady_clock;

TEST (TurnCredentialsUrl, EscapesTheSessionIdByteByByte)
{
    // Space and slash are escaped as %20 and %2F, and an empty session id leaves out the query
    // altogether.
    EXPECT_EQ (turncredentials::buildUrl ("https://svc.invalid", "a b/c"),
               "https://svc.invalid/turn-credentials?sessionId=a%20b%2Fc");
    EXPECT_EQ (turncredentials::buildUrl ("https://svc.invalid", ""), "https://svc.invalid/turn-credentials");
    // Letters, digits and _-.~() pass unchanged, reserved characters become %XX with upper-case
    // hex, and é becomes its two escaped UTF-8 bytes.
    EXPECT_EQ (turncredentials::escapeQueryValue ("AZaz09_-.~()"), "AZaz09_-.~()");
    EXPECT_EQ (turncredentials::escapeQueryValue ("?&=+%#"), "%3F%26%3D%2B%25%23");
    EXPECT_EQ (turncredentials::escapeQueryValue (juce::String::fromUTF8 ("é")), "%C3%A9");
}

TEST (TurnCredentialsJson, IsUsableOnlyAsANonEmptyArray)
{
    EXPECT_FALSE (turncredentials::isUsableTurnJson (""));
    EXPECT_FALSE (turncredentials::isUsableTurnJson ("[]"));
    EXPECT_FALSE (turncredentials::isUsableTurnJson ("{}"));
    EXPECT_FALSE (turncredentials::isUsableTurnJson ("{\"urls\":\"turn:x:1\"}"));
    EXPECT_FALSE (turncredentials::isUsableTurnJson ("not json"));
    // Only the outer shape is checked, so an array holding a bare number is usable while an object
    // with urls is not.
    EXPECT_TRUE (turncredentials::isUsableTurnJson ("[1]"));
    EXPECT_TRUE (turncredentials::isUsableTurnJson (R"([{"urls":"turn:relay.invalid:3478"}])"));
}

TEST (TurnCredentialsCache, IsStaleAtExactlyFourHours)
{
    // Times are in nanoseconds, so one hour is 3.6e12. A reply stored at 5e9 is fresh up to 5e9
    // plus four hours minus 1, and stale at exactly four hours. An empty reply is never fresh.
    constexpr std::int64_t hour = std::int64_t{3600} * 1'000'000'000;
    const std::int64_t stored = 5'000'000'000;
    EXPECT_TRUE (turncredentials::isFresh ("[1]", stored, stored));
    EXPECT_TRUE (turncredentials::isFresh ("[1]", stored, stored + 4 * hour - 1));
    EXPECT_FALSE (turncredentials::isFresh ("[1]", stored, stored + 4 * hour));
    EXPECT_FALSE (turncredentials::isFresh ("", stored, stored));
}

struct HttpGetBody : ::testing::Test
{
    HttpGetBody() { initialiseCurlOnce(); }

    LogCapture log;
    // Passed to httpGetBody as its alive flag; one test clears it to abort a transfer.
    std::atomic<bool> alive{true};
    ScriptedServer server;
    juce::String url (const char* target) const { return juce::String (server.baseUrl()) + target; }
};

TEST_F (HttpGetBody, Returns200Bodies)
{
    server.route ("GET", "/turn-credentials?sessionId=s1", {Reply (200, "[{\"urls\":\"turn:x:1\"}]")});
    EXPECT_EQ (httpGetBody (url ("/turn-credentials?sessionId=s1"), 5000, &alive),
               "[{\"urls\":\"turn:x:1\"}]");
    EXPECT_EQ (log.errorCount(), 0);

    const auto request = server.requestsTo ("GET", "/turn-credentials?sessionId=s1").at (0);
    EXPECT_EQ (request.body, "");
    EXPECT_EQ (request.headerCount ("Content-Type"), 0);
}

TEST_F (HttpGetBody, OtherStatusesLogTheFirst200BytesAndGiveNothing)
{
    std::string body (500, 'x');
    // 500 characters with a marked start, so the log check shows that only the first 200 are kept.
    body.replace (0, 10, "0123456789");
    server.route ("GET", "/turn-credentials", {Reply (503, body)});

    EXPECT_EQ (httpGetBody (url ("/turn-credentials"), 5000, &alive), "");
    EXPECT_EQ (log.countError ("WebRTC: httpGetBody HTTP 503 body=" + juce::String (body.substr (0, 200))),
               1);
}

TEST_F (HttpGetBody, DoesNotFollowRedirects)
{
    // The 307 itself is the result: the body is empty and /elsewhere never receives a request.
    server.route ("GET", "/turn-credentials", {Reply::redirect (server.baseUrl() + "/elsewhere")});
    server.route ("GET", "/elsewhere", {Reply (200, "[1]")});

    EXPECT_EQ (httpGetBody (url ("/turn-credentials"), 5000, &alive), "");
    EXPECT_EQ (log.count ("WebRTC: httpGetBody HTTP 307 body="), 1);
    EXPECT_TRUE (server.requestsTo ("GET", "/elsewhere").empty());
}

TEST_F (HttpGetBody, RefusedConnectionIsATransportError)
{
    const auto closed = "http://127.0.0.1:" + juce::String (closedLoopbackPort()) + "/turn-credentials";
    EXPECT_EQ (httpGetBody (closed, 5000, &alive), "");
    EXPECT_EQ (log.count ("[Orvane Pelko ERROR] WebRTC: httpGetBody transport error: "), 1);
}

TEST_F (HttpGetBody, ASlowReplyEndsAsATransportErrorAtTheTimeLimit)
{
    server.route ("GET", "/turn-credentials", {Reply (200, "[1]").after (3000)});
    const auto start = Clock::now();
    // A 300 ms limit against a reply held back 3000 ms; a null alive pointer is accepted.
    EXPECT_EQ (httpGetBody (url ("/turn-credentials"), 300, nullptr), "");
    EXPECT_LT (Clock::now() - start, std::chrono::milliseconds (2500));
    EXPECT_EQ (log.countError ("WebRTC: httpGetBody transport error: Timeout was reached"), 1);
}

TEST_F (HttpGetBody, ClearingTheAliveFlagAbortsATransferInFlight)
{
    // The reply is held for 8000 ms under a 10000 ms limit, so only clearing alive can end the
    // transfer within 3000 ms.
    server.route ("GET", "/turn-credentials", {Reply (200, "[1]").after (8000)});
    auto result = std::async (std::launch::async,
                              [&] { return httpGetBody (url ("/turn-credentials"), 10000, &alive); });
    ASSERT_TRUE (server.waitForCount ("GET", "/turn-credentials", 1));

    const auto start = Clock::now();
    alive = false;
    EXPECT_EQ (result.get(), "");
    EXPECT_LT (Clock::now() - start, std::chrono::milliseconds (3000));
    EXPECT_EQ (log.count ("WebRTC: httpGetBody transport error: "), 1);
}

TEST (HttpGetBodyTls, TrustsTheGivenAuthoritiesOnly)
{
    initialiseCurlOnce();
    LogCapture log;
    std::atomic<bool> alive{true};
    auto server = ScriptedServer::https();
    server->route ("GET", "/turn-credentials", {Reply (200, "[1]")});
    const auto url = juce::String (server->baseUrl()) + "/turn-credentials";

    HttpTransportOptions trust;
    trust.caFile = TestCertificates::shared().caCert.getFullPathName();
    // With the test authority as caFile the HTTPS reply is accepted. Without options, the same
    // server's certificate is refused as a transport error.
    EXPECT_EQ (httpGetBody (url, 5000, &alive, trust), "[1]");

    EXPECT_EQ (httpGetBody (url, 5000, &alive), "");
    EXPECT_EQ (log.count ("WebRTC: httpGetBody transport error: "), 1);
}
} // namespace
