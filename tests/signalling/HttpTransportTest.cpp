/*
 * Drives httpGet, httpPostJson, httpDelete and httpDeleteSync against a ScriptedServer that
 * records each request. The server replies with scripted statuses, bodies, delays, dropped
 * connections and redirects. Each test checks the helper's result, the request as the server saw
 * it, and the lines captured by the fixture's LogCapture. A transport failure means -1 and an
 * empty body for GET and POST, and false for httpDelete; only GET logs an error line.
 * httpDeleteSync differs: it succeeds only on 200, logs one status line per call and takes its
 * time-out in seconds. It also refuses redirects to plain HTTP, another host name or another port.
 */
#include "signalling/HttpTransport.h"
#include "harness/Curl.h"
#include "harness/LogCapture.h"
#include "harness/ScriptedServer.h"
#include "harness/TestCertificates.h"

#include <gtest/gtest.h>

#include <chrono>

namespace
{
using namespace std::string_literals;

// gtest builds a new fixture for every test, so each test starts with an empty LogCapture, and
// curl initialisation is requested before each one.
struct HttpTransportTest : ::testing::Test
{
    void SetUp() override { initialiseCurlOnce(); }

    // An HttpTransportOptions{} without a CA file relies on the system store, which lacks the test
    // CA. This adds the test CA's path.
    static HttpTransportOptions trustTestCa()
    {
        return {TestCertificates::shared().caCert.getFullPathName()};
    }

    static juce::String url (const ScriptedServer& server, const std::string& target)
    {
        return server.baseUrl() + target;
    }

    // Plain http to a loopback port from closedLoopbackPort, for cases where the connection must
    // be refused.
    static juce::String closedPortUrl (const std::string& target)
    {
        return "http://127.0.0.1:" + juce::String (closedLoopbackPort()) + target;
    }

    LogCapture log;
};

// Wall time of one call on the steady clock, truncated to whole milliseconds.
template <typename Call> std::chrono::milliseconds timed (Call call)
{
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start);
}
} // namespace

TEST_F (HttpTransportTest, GetReturnsTheStatusAndTheBodyBytesAsReceived)
{
    struct Case
    {
        int status;
        std::string body;
    };
    // The s suffix makes the third body a std::string that keeps the bytes after its NUL. The 204
    // case has an empty body.
    const Case cases[] = {
        {200, R"({"listeners":{}})"}, {404, "missing"}, {500, "binary\0\xff\xfe tail"s}, {204, ""}};

    ScriptedServer server;
    for (const auto& c : cases)
    {
        // The route is replaced on each pass, so each GET gets the current case. None of these
        // statuses, 404 and 500 included, logs an error.
        server.route ("GET", "/thing", {Reply{c.status, c.body}});
        const auto response = httpGet (url (server, "/thing"), 2000);
        EXPECT_EQ (response.status, c.status);
        EXPECT_EQ (response.body, c.body) << c.status;
    }
    EXPECT_EQ (log.errorCount(), 0);
}

TEST_F (HttpTransportTest, PostSendsOneJsonContentTypeTheExtraHeaderOnlyWhenGivenAndTheBodyBytes)
{
    struct Case
    {
        juce::String extraHeader;
        std::string body;
    };
    // The bodies keep CRLF line ends and the empty body is sent too. So Content-Length must equal
    // the byte count as given: 0 for the empty one.
    const Case cases[] = {
        {"", "{\r\n  \"studioId\": \"abc\"\r\n}"},
        {"", ""},
        {"X-Session-Token: tok-1", ""},
        {"X-Session-Token: tok-2", "{\r\n  \"a\": [\r\n    \"x\"\r\n  ]\r\n}"},
    };

    ScriptedServer server;
    server.route ("POST", "/session/update", {Reply{200, "{}"}});
    for (const auto& c : cases)
    {
        const auto response = httpPostJson (url (server, "/session/update"), c.body, 2000, c.extraHeader);
        EXPECT_EQ (response.status, 200);
        EXPECT_EQ (response.body, "{}");

        const auto request = server.requests().back();
        EXPECT_EQ (request.method, "POST");
        EXPECT_EQ (request.headerCount ("Content-Type"), 1);
        EXPECT_EQ (request.header ("Content-Type"), "application/json");
        EXPECT_EQ (request.header ("Content-Length"), std::to_string (c.body.size()));
        EXPECT_EQ (request.body, c.body);
        EXPECT_EQ (request.headerCount ("User-Agent"), 0);
        EXPECT_EQ (request.headerCount ("Cookie"), 0);
        // The extra header is one "Name: value" text, and the server must see only the part after
        // ": ", for example tok-1.
        if (c.extraHeader.isEmpty())
            EXPECT_EQ (request.headerCount ("X-Session-Token"), 0);
        else
            EXPECT_EQ (request.header ("X-Session-Token"),
                       c.extraHeader.fromFirstOccurrenceOf (": ", false, false));
    }
    EXPECT_EQ (log.lines().size(), 0) << "the POST itself logs nothing";
}

// Unlike httpDeleteSync further down, httpDelete is true for any completed exchange, 404 and 500
// included. It sends neither a body nor Content-Type.
TEST_F (HttpTransportTest, DeleteCompletesWhateverTheStatusAndSendsNoBody)
{
    ScriptedServer server;
    for (const int status : {200, 204, 404, 500})
    {
        server.route ("DELETE", "/session/s/listener/l", {Reply{status, "{}"}});
        EXPECT_TRUE (httpDelete (url (server, "/session/s/listener/l"), 2000, "")) << status;
        const auto request = server.requests().back();
        EXPECT_EQ (request.method, "DELETE");
        EXPECT_EQ (request.headerCount ("Content-Type"), 0);
        EXPECT_EQ (request.headerCount ("X-Session-Token"), 0);
        EXPECT_TRUE (request.body.empty());
    }

    EXPECT_TRUE (httpDelete (url (server, "/session/s/listener/l"), 2000, "X-Session-Token: t"));
    EXPECT_EQ (server.requests().back().header ("X-Session-Token"), "t");
}

TEST_F (HttpTransportTest, AnUnreachableHostIsMinusOneWithOneErrorLineFromGetAndNoneFromTheOthers)
{
    struct Case
    {
        const char* name;
        juce::String url;
        const char* reason;
    };
    // The .invalid top-level name is reserved and never resolves, so curl reports a host-name
    // error; the closed port gives its connect error.
    const Case cases[] = {
        {"closed port", closedPortUrl ("/session/s"), "Couldn't connect to server"},
        {"reserved name", "http://orvane-listening-service.invalid/session/s", "Couldn't resolve host name"},
    };

    for (const auto& c : cases)
    {
        log.clear();
        const auto response = httpGet (c.url, 3000);
        EXPECT_EQ (response.status, -1) << c.name;
        EXPECT_TRUE (response.body.empty());
        EXPECT_EQ (log.lines(), juce::StringArray ("[Orvane Pelko ERROR] Signaling: curl GET failed: " +
                                                   juce::String (c.reason)))
            << c.name;

        // POST and DELETE fail the same way but write nothing, so the log keeps GET's single line
        // with curl's reason text.
        EXPECT_EQ (httpPostJson (c.url, "{}", 3000, "").status, -1) << c.name;
        EXPECT_FALSE (httpDelete (c.url, 3000, "")) << c.name;
        EXPECT_EQ (log.lines().size(), 1) << c.name;
    }
}

TEST_F (HttpTransportTest, ATimeOutIsATransportFailureCountedFromTheStartOfTheTransfer)
{
    ScriptedServer server;
    // The server waits 3000 before answering while each call allows 300. A return under 1500 shows
    // the call gives up long before the reply.
    server.route ("GET", "/slow", {Reply (200, "{}").after (3000)});
    server.route ("POST", "/slow", {Reply (200, "{}").after (3000)});
    server.route ("DELETE", "/slow", {Reply (200, "{}").after (3000)});

    HttpResponse get, post;
    // deleted starts true, so the EXPECT_FALSE below passes only if httpDelete really returned
    // false.
    bool deleted = true;
    EXPECT_LT (timed ([&] { get = httpGet (url (server, "/slow"), 300); }).count(), 1500);
    EXPECT_LT (timed ([&] { post = httpPostJson (url (server, "/slow"), "{}", 300, ""); }).count(), 1500);
    EXPECT_LT (timed ([&] { deleted = httpDelete (url (server, "/slow"), 300, ""); }).count(), 1500);

    EXPECT_EQ (get.status, -1);
    EXPECT_TRUE (get.body.empty());
    EXPECT_EQ (post.status, -1);
    EXPECT_FALSE (deleted);
    // As with an unreachable host, only GET logs; the POST and DELETE time-outs add no line.
    EXPECT_EQ (log.count ("Signaling: curl GET failed: Timeout was reached"), 1);
}

TEST_F (HttpTransportTest, AConnectionClosedInTheMiddleOfTheReplyIsATransportFailure)
{
    ScriptedServer server;
    server.route ("GET", "/drop", {Reply::dropped()});
    server.route ("POST", "/drop", {Reply::dropped()});

    const auto get = httpGet (url (server, "/drop"), 2000);
    EXPECT_EQ (get.status, -1);
    EXPECT_TRUE (get.body.empty());
    EXPECT_EQ (httpPostJson (url (server, "/drop"), "{}", 2000, "").status, -1);
    // The single error is GET's line; the dropped POST returns -1 without logging.
    EXPECT_EQ (log.errorCount(), 1);
}

// The limit is inclusive. Exactly maxHttpResponseBytes bytes come back whole with status 200. One
// byte more gives -1 and an empty body, although the server said 200.
TEST_F (HttpTransportTest, RepliesLargerThanTheLimitAreRefusedAndSmallerOnesKeptWhole)
{
    ScriptedServer server;
    const std::string large (maxHttpResponseBytes + 1, 'x');
    const std::string allowed (maxHttpResponseBytes, 'y');
    server.route ("GET", "/large", {Reply{200, large}});
    server.route ("GET", "/allowed", {Reply{200, allowed}});
    server.route ("POST", "/large", {Reply{200, large}});

    const auto refused = httpGet (url (server, "/large"), 5000);
    EXPECT_EQ (refused.status, -1);
    EXPECT_TRUE (refused.body.empty());
    EXPECT_EQ (httpPostJson (url (server, "/large"), "{}", 5000, "").status, -1);

    const auto kept = httpGet (url (server, "/allowed"), 5000);
    EXPECT_EQ (kept.status, 200);
    EXPECT_EQ (kept.body.size(), allowed.size());
}

TEST_F (HttpTransportTest, TlsPeersAreVerifiedAgainstTheTrustedAuthoritiesAndTheHostName)
{
    const auto& certificates = TestCertificates::shared();
    struct Case
    {
        const char* name;
        juce::File cert, key;
        bool trustTestCa;
        int expectedStatus;
    };
    const Case cases[] = {
        {"signed by a trusted CA", certificates.serverCert, certificates.serverKey, true, 200},
        {"CA unknown to the system store", certificates.serverCert, certificates.serverKey, false, -1},
        {"signed for another host name", certificates.wrongNameCert, certificates.wrongNameKey, true, -1},
        {"self-signed", certificates.selfSignedCert, certificates.selfSignedKey, true, -1},
    };

    for (const auto& c : cases)
    {
        // Each case starts a server with its own certificate and key, so all four helpers face the
        // same peer. httpDeleteSync's 3 is seconds where the others take 3000 milliseconds.
        ScriptedServer server (c.cert.getFullPathName().toStdString(), c.key.getFullPathName().toStdString());
        server.route ("GET", "/session/s", {Reply{200, "{}"}});
        server.route ("POST", "/session/s/pause", {Reply{200, "{}"}});
        server.route ("DELETE", "/session/s/listener/l", {Reply{200, "{}"}});
        // Without the test CA even the correctly signed certificate fails, which the second case
        // relies on.
        const auto options = c.trustTestCa ? trustTestCa() : HttpTransportOptions{};

        EXPECT_EQ (httpGet (url (server, "/session/s"), 3000, options).status, c.expectedStatus) << c.name;
        EXPECT_EQ (httpPostJson (url (server, "/session/s/pause"), "", 3000, "", options).status,
                   c.expectedStatus)
            << c.name;
        EXPECT_EQ (httpDelete (url (server, "/session/s/listener/l"), 3000, "", options),
                   c.expectedStatus == 200)
            << c.name;
        EXPECT_EQ (httpDeleteSync (url (server, "/session/s/listener/l"), 3, "", options),
                   c.expectedStatus == 200)
            << c.name;

        // Only requests that passed verification reach the handler.
        EXPECT_EQ (server.requests().size(), c.expectedStatus == 200 ? 4u : 0u) << c.name;
    }
}

// Stricter than httpDelete: 204 is false here, though httpDelete accepted it above. Each call logs
// exactly one info line with the target and status.
TEST_F (HttpTransportTest, DeleteSyncSucceedsOnlyFor200AndLogsTheStatus)
{
    ScriptedServer server;
    struct Case
    {
        int status;
        bool expected;
    };
    for (const auto& c : {Case{200, true}, Case{204, false}, Case{404, false}, Case{500, false}})
    {
        // Cleared per case, so each comparison holds just that call's line.
        log.clear();
        server.route ("DELETE", "/session/abc", {Reply{c.status, ""}});
        const auto target = url (server, "/session/abc");
        EXPECT_EQ (httpDeleteSync (target, 3, "X-Session-Token: tok"), c.expected) << c.status;
        EXPECT_EQ (log.lines(), juce::StringArray ("[Orvane Pelko] httpDeleteSync " + target +
                                                   " status=" + juce::String (c.status)));
        const auto request = server.requests().back();
        EXPECT_EQ (request.method, "DELETE");
        EXPECT_EQ (request.header ("X-Session-Token"), "tok");
        EXPECT_EQ (request.headerCount ("Content-Type"), 0);
    }

    // An empty header text sends no X-Session-Token at all, not an empty one.
    httpDeleteSync (url (server, "/session/abc"), 3, "");
    EXPECT_EQ (server.requests().back().headerCount ("X-Session-Token"), 0);
}

TEST_F (HttpTransportTest, DeleteSyncToAnUnreachableHostIsFalseWithStatusZero)
{
    const auto target = closedPortUrl ("/session/abc");
    // A connection that never opens is logged as status=0, not the -1 the other helpers return.
    EXPECT_FALSE (httpDeleteSync (target, 2, "X-Session-Token: tok"));
    EXPECT_EQ (log.lines(), juce::StringArray ("[Orvane Pelko] httpDeleteSync " + target + " status=0"));
}

TEST_F (HttpTransportTest, DeleteSyncFollowsARedirectOnlyToHttps)
{
    auto secure = ScriptedServer::https();
    secure->route ("DELETE", "/moved/abc", {Reply{200, ""}});
    ScriptedServer plain;
    plain.route ("DELETE", "/plain/abc", {Reply{200, ""}});

    ScriptedServer redirecting;
    redirecting.route ("DELETE", "/session/to-https", {Reply::redirect (secure->baseUrl() + "/moved/abc")});
    redirecting.route ("DELETE", "/session/to-http", {Reply::redirect (plain.baseUrl() + "/plain/abc")});

    // The token travels with the redirect to HTTPS, and the follow-up DELETE's 200 counts as
    // success. The redirect to plain HTTP is not followed, so the plain server sees nothing and
    // status=0 is logged.
    EXPECT_TRUE (
        httpDeleteSync (url (redirecting, "/session/to-https"), 3, "X-Session-Token: tok", trustTestCa()));
    ASSERT_EQ (secure->requests().size(), 1u);
    EXPECT_EQ (secure->requests()[0].method, "DELETE");
    EXPECT_EQ (secure->requests()[0].header ("X-Session-Token"), "tok");

    log.clear();
    const auto toHttp = url (redirecting, "/session/to-http");
    EXPECT_FALSE (httpDeleteSync (toHttp, 3, "", trustTestCa()));
    EXPECT_TRUE (plain.requests().empty());
    EXPECT_EQ (log.lines(), juce::StringArray ("[Orvane Pelko] httpDeleteSync " + toHttp + " status=0"));
}

TEST_F (HttpTransportTest, DeleteSyncTakesTheSessionTokenToNoOtherHost)
{
    auto secure = ScriptedServer::https();
    secure->route ("DELETE", "/moved/abc", {Reply{200, ""}});
    // The same server under another name: the certificate is valid for both, but it is another host.
    auto otherHost = secure->baseUrl();
    otherHost.replace (otherHost.find ("127.0.0.1"), 9, "localhost");

    ScriptedServer redirecting;
    redirecting.route ("DELETE", "/session/elsewhere", {Reply::redirect (otherHost + "/moved/abc")});

    const auto elsewhere = url (redirecting, "/session/elsewhere");
    // The redirect target is HTTPS, so the scheme is allowed; the host change alone stops it, and
    // secure receives nothing.
    EXPECT_FALSE (httpDeleteSync (elsewhere, 3, "X-Session-Token: tok", trustTestCa()));
    EXPECT_TRUE (secure->requests().empty());
    EXPECT_EQ (log.lines(), juce::StringArray ("[Orvane Pelko] httpDeleteSync " + elsewhere + " status=0"));

    // From https, another port of the same host is another service.
    log.clear();
    auto secureOrigin = ScriptedServer::https();
    secureOrigin->route ("DELETE", "/session/other-port",
                         {Reply::redirect (secure->baseUrl() + "/moved/abc")});
    const auto otherPort = url (*secureOrigin, "/session/other-port");
    EXPECT_FALSE (httpDeleteSync (otherPort, 3, "X-Session-Token: tok", trustTestCa()));
    EXPECT_TRUE (secure->requests().empty());
    EXPECT_EQ (log.lines(), juce::StringArray ("[Orvane Pelko] httpDeleteSync " + otherPort + " status=0"));
}

TEST_F (HttpTransportTest, DeleteSyncTimeOutCoversEveryRedirect)
{
    // Each hop alone fits in the time-out; all three together do not.
    auto secure = ScriptedServer::https();
    // Each hop waits 600 before replying: 3 × 600 = 1800 against a 1 s time-out. Success would
    // need the time-out to restart per hop, so returning false within 1600 shows it does not.
    secure->route ("DELETE", "/session/a", {Reply::redirect (secure->baseUrl() + "/session/b").after (600)});
    secure->route ("DELETE", "/session/b", {Reply::redirect (secure->baseUrl() + "/session/c").after (600)});
    secure->route ("DELETE", "/session/c", {Reply{200, ""}.after (600)});

    const auto target = url (*secure, "/session/a");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE (httpDeleteSync (target, 1, "X-Session-Token: tok", trustTestCa()));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT (took, std::chrono::milliseconds (1600));
    // The time-out is logged the same way as an unreachable host, status=0.
    EXPECT_EQ (log.lines(), juce::StringArray ("[Orvane Pelko] httpDeleteSync " + target + " status=0"));
}
