// The listening service over HTTPS, as the plug-in and the listener page use it: every endpoint with good and
// bad input, the session token, "session_in_use", expiry on an injected clock, caps, rate limits and the
// durability of diagnostic reports.

#include "Ids.h"
#include "RedisTestServer.h"
#include "ServiceTestSupport.h"
#include "TurnCredentials.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace orvane::service;
using namespace orvane::service::testing;

namespace
{
// The id and key a join returns; every page request for that listener sends the key in the
// X-Listener-Key header.
struct Listener
{
    std::string id;
    std::string key;
    std::string keyHeader() const { return "X-Listener-Key: " + key; }
};

std::string tokenHeader (const std::string& token)
{
    return "X-Session-Token: " + token;
}

// Studio A is the default, so only tests that need a second studio name one.
std::string sessionPath (const std::string& studio = studioA)
{
    return "/session/" + studio;
}

// By default one host candidate and a 200 ms buffer; tests pass other values to build offers the
// service must refuse or clamp.
std::string offerBody (
    const std::string& sdp,
    const Json& candidates = Json::array ({"a=candidate:1 1 udp 2122260223 10.200.0.1 50000 typ host"}),
    int bufferMs = 200)
{
    return Json{{"offer", sdp}, {"iceCandidates", candidates}, {"bufferMs", bufferMs}}.dump();
}

// Each TEST_P runs once with the in-memory store and once with Redis. The three clients use
// separate loopback addresses: the plug-in and its second machine send the studio key, and the
// page sends none.
class Contract : public ::testing::TestWithParam<StoreKind>
{
protected:
    using ConfigMaker = ServiceConfig (*) (const std::filesystem::path& dataDir);
    // Derived fixtures pass another config maker to change caps, rate limits or TURN. data is
    // declared before service, so its path exists when the service is built here.
    explicit Contract (ConfigMaker makeConfig = testConfig)
        : service (onStore (makeConfig (data.path()), GetParam()))
    {
    }

    // The client that gets the token becomes the session's holder, which later tests rely on; on
    // failure a non-fatal error is recorded and an empty token returned.
    std::string tokenFor (const HttpsClient& client, const std::string& studio = studioA)
    {
        const auto reply = client.post ("/session/control-token", Json{{"studioId", studio}}.dump());
        EXPECT_EQ (reply.status, 200) << reply.body;
        return reply.json().value ("token", "");
    }

    Listener join (const std::string& studio = studioA)
    {
        // Joins from the page's address, which needs no studio key.
        const auto reply = page.post ("/listen/" + studio + "/join", "");
        EXPECT_EQ (reply.status, 200) << reply.body;
        const auto body = reply.json();
        return {body.value ("listenerId", ""), body.value ("listenerKey", "")};
    }

    Json state (const Listener& listener, const std::string& studio = studioA)
    {
        const auto reply =
            page.get ("/listen/" + studio + "/" + listener.id + "/state", {listener.keyHeader()});
        EXPECT_EQ (reply.status, 200) << reply.body;
        return reply.json();
    }

    Json table (const std::string& studio = studioA)
    {
        const auto reply = plugin.get (sessionPath (studio));
        EXPECT_EQ (reply.status, 200) << reply.body;
        return reply.json();
    }

    /** The listener's offer number after the plug-in offered to it. */
    std::uint64_t offer (const Listener& listener)
    {
        const auto reply = plugin.post (sessionPath() + "/listener/" + listener.id + "/offer",
                                        offerBody (sampleSdp ("offer")));
        EXPECT_EQ (reply.status, 200) << reply.body;
        return state (listener).value ("offerSeq", std::uint64_t{0});
    }

    // Returns the raw reply, since callers check refusals such as no_offer and offer_superseded as
    // well as success.
    HttpReply answer (const Listener& listener, std::uint64_t offerSeq)
    {
        return page.post ("/listen/" + std::string (studioA) + "/" + listener.id + "/answer",
                          Json{{"offerSeq", offerSeq},
                               {"answer", sampleSdp ("answer")},
                               {"candidates", {"candidate:2 1 udp 2122260223 10.200.0.2 40000 typ host"}}}
                              .dump(),
                          {listener.keyHeader()});
    }

    TempFolder data;
    LocalService service;
    HttpsClient plugin = service.client ("127.0.0.1").withHeaders ({studioKeyHeader()});
    // Same studio key but another address, so it stands for a second machine of the same studio
    // competing for the session.
    HttpsClient otherMachine =
        service.client ("127.0.0.2").withHeaders ({studioKeyHeader()}); // the studio's second machine
    HttpsClient page = service.client ("127.0.0.3");
};

TEST (ServiceLifetime, StopsAtOnceEvenRightAfterStarting)
{
    // A stop that came before the accept loop had begun used to be lost, and stopping then waited for ever.
    TempFolder data;
    // Each pass builds a service and destroys it at once; the test passes only if every destructor
    // returns instead of waiting on an accept loop that never saw the stop.
    for (int i = 0; i < 100; ++i)
        LocalService service (testConfig (data.path()));
}

/** A fixture whose service has small caps and a rate limit, for the tests of those. */
ServiceConfig limitedConfig (const std::filesystem::path& dataDir)
{
    auto config = testConfig (dataDir);
    // Two sessions and two listeners each, so a third of either is refused after just two.
    config.limits.maxSessions = 2;
    config.limits.maxListenersPerSession = 2;
    return config;
}

class LimitedContract : public Contract
{
protected:
    LimitedContract() : Contract (limitedConfig) {}
};

ServiceConfig rateLimitedConfig (const std::filesystem::path& dataDir)
{
    auto config = testConfig (dataDir);
    // As the test below shows, three requests pass at once from one address and one more is
    // allowed after a second.
    config.rateLimit = {1.0, 3.0};
    // One report passes, the next is refused, and one more is allowed after 60 seconds.
    config.diagnosticRateLimit = {1.0 / 60.0, 1.0};
    return config;
}

class RateLimitedContract : public Contract
{
protected:
    RateLimitedContract() : Contract (rateLimitedConfig) {}
};

ServiceConfig turnConfig (const std::filesystem::path& dataDir)
{
    auto config = testConfig (dataDir);
    // Two URLs give two entries in each credentials list.
    config.turnUrls = {"turn:turn.example.invalid:3478", "turn:turn.example.invalid:3478?transport=tcp"};
    config.turnSecret = "coturn-shared-secret";
    config.turnLifetimeSeconds = 3600;
    // Latest version, whether it is required, the message and the download URL, as they appear in
    // the /version reply.
    config.version = {"2.0.0", true, "Version 2 is required", "https://orvane.audio/pelko/download"};
    return config;
}

class TurnContract : public Contract
{
protected:
    TurnContract() : Contract (turnConfig) {}
};
} // namespace

//==============================================================================================================
// Session endpoints

TEST_P (Contract, IssuesAControlTokenForAStudioId)
{
    const auto reply = plugin.post ("/session/control-token", Json{{"studioId", studioA}}.dump());
    ASSERT_EQ (reply.status, 200);
    EXPECT_TRUE (isValidSecret (reply.json().value ("token", ""))) << reply.body;
}

TEST_P (Contract, RefusesControlTokenRequestsThatNameNoValidStudio)
{
    // Bodies that are not a JSON object give invalid_json, even an array; an object without a
    // string studioId gives invalid_request; a string of the wrong shape gives invalid_studio_id.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "invalid_json"},
        {"studioId=abc", "invalid_json"},
        {"[\"0f8e7d6c-5b4a-3928-1706-f5e4d3c2b1a0\"]", "invalid_json"},
        {"{}", "invalid_request"},
        {R"({"studioId":42})", "invalid_request"},
        {R"({"studioId":""})", "invalid_request"},
        {R"({"studioId":"short"})", "invalid_studio_id"},
        {R"({"studioId":"../../etc/passwd"})", "invalid_studio_id"},
        {R"({"studioId":"0f8e7d6c 5b4a"})", "invalid_studio_id"},
    };
    for (const auto& [body, word] : cases)
    {
        SCOPED_TRACE (body);
        const auto reply = plugin.post ("/session/control-token", body);
        EXPECT_EQ (reply.status, 400);
        EXPECT_EQ (reply.error(), word);
    }
}

TEST_P (Contract, AnotherMachineGetsSessionInUse)
{
    tokenFor (plugin);
    const auto listener = join();
    // All five requests are sent while the vector is built, in this order, before any of them is
    // checked.
    const std::vector<std::pair<std::string, HttpReply>> replies{
        {"control token", otherMachine.post ("/session/control-token", Json{{"studioId", studioA}}.dump())},
        {"poll", otherMachine.get (sessionPath())},
        {"offer", otherMachine.post (sessionPath() + "/listener/" + listener.id + "/offer",
                                     offerBody (sampleSdp ("offer")))},
        {"answer", otherMachine.get (sessionPath() + "/listener/" + listener.id + "/answer")},
        {"listener delete", otherMachine.del (sessionPath() + "/listener/" + listener.id)},
    };
    for (const auto& [name, reply] : replies)
    {
        SCOPED_TRACE (name);
        EXPECT_EQ (reply.status, 403);
        EXPECT_EQ (reply.error(), "session_in_use");
    }
    // The refusals do not move the session to the other machine.
    EXPECT_EQ (plugin.get (sessionPath()).status, 200) << "the holder is not disturbed";
}

TEST_P (Contract, ChecksTheSessionTokenOnUpdatePauseResumeAndDelete)
{
    const auto token = tokenFor (plugin);
    const std::string update =
        Json{{"studioId", studioA}, {"bufferMs", 200}, {"pluginVersion", "1.0.21"}, {"daw", "REAPER"}}.dump();
    struct Request
    {
        const char* name;
        std::function<HttpReply (const HttpsClient&, const HttpsClient::Headers&)> send;
    };
    const Request requests[] = {
        {"update", [&] (const HttpsClient& c, const HttpsClient::Headers& h)
         { return c.post ("/session/update", update, h); }},
        {"pause", [&] (const HttpsClient& c, const HttpsClient::Headers& h)
         { return c.post (sessionPath() + "/pause", "", h); }},
        {"resume", [&] (const HttpsClient& c, const HttpsClient::Headers& h)
         { return c.post (sessionPath() + "/resume", "", h); }},
    };
    struct Case
    {
        const char* name;
        const HttpsClient* client;
        HttpsClient::Headers headers;
        long status;
        const char* word;
    };
    // A token that is not well formed and one that is well formed but wrong both give
    // invalid_token; from another machine session_in_use is reported before the token is looked
    // at.
    const Case cases[] = {
        {"no token", &plugin, {}, 401, "missing_token"},
        {"malformed token", &plugin, {tokenHeader ("abc")}, 403, "invalid_token"},
        {"wrong token", &plugin, {tokenHeader (std::string (64, 'e'))}, 403, "invalid_token"},
        {"wrong token, other machine",
         &otherMachine,
         {tokenHeader (std::string (64, 'e'))},
         403,
         "session_in_use"},
        {"right token", &plugin, {tokenHeader (token)}, 200, ""},
    };
    // The right-token case runs last for each request, so the session is updated, then paused,
    // then resumed while the wrong tokens are tried.
    for (const auto& request : requests)
        for (const auto& c : cases)
        {
            SCOPED_TRACE (std::string (request.name) + ": " + c.name);
            const auto reply = request.send (*c.client, c.headers);
            EXPECT_EQ (reply.status, c.status) << reply.body;
            EXPECT_EQ (reply.error(), c.word);
        }

    // Deletion is checked after the loop, since a successful delete ends the session the other
    // cases depend on.
    EXPECT_EQ (plugin.del (sessionPath()).error(), "missing_token");
    EXPECT_EQ (otherMachine.del (sessionPath(), {tokenHeader (std::string (64, 'e'))}).error(),
               "session_in_use");
    EXPECT_EQ (plugin.del (sessionPath(), {tokenHeader (token)}).status, 200);
}

TEST_P (Contract, ValidatesTheSessionUpdate)
{
    const auto token = tokenFor (plugin);
    // Missing studioId, missing buffer, buffer as text, fractional buffer and a version that is
    // not a string.
    const std::vector<std::string> bodies{
        R"({"bufferMs":200})",
        Json{{"studioId", studioA}}.dump(),
        Json{{"studioId", studioA}, {"bufferMs", "200"}}.dump(),
        Json{{"studioId", studioA}, {"bufferMs", 2.5}}.dump(),
        Json{{"studioId", studioA}, {"bufferMs", 200}, {"pluginVersion", 1}}.dump(),
    };
    for (const auto& body : bodies)
    {
        SCOPED_TRACE (body);
        const auto reply = plugin.post ("/session/update", body, {tokenHeader (token)});
        EXPECT_EQ (reply.status, 400);
        EXPECT_EQ (reply.error(), "invalid_request");
    }
    // Without the optional fields, as the plug-in sends it when it knows no version and no host.
    EXPECT_EQ (plugin
                   .post ("/session/update", Json{{"studioId", studioA}, {"bufferMs", 0}}.dump(),
                          {tokenHeader (token)})
                   .status,
               200);
    // Advice out of range (a buffer from an old project, a very long host name) is kept in range, not
    // refused: refusing it would cost the session its reports for good.
    for (const auto& body :
         {Json{{"studioId", studioA}, {"bufferMs", -1}}.dump(),
          Json{{"studioId", studioA}, {"bufferMs", 10001}}.dump(),
          Json{{"studioId", studioA}, {"bufferMs", 200}, {"daw", std::string (300, 'x')}}.dump()})
        EXPECT_EQ (plugin.post ("/session/update", body, {tokenHeader (token)}).status, 200) << body;
}

TEST_P (Contract, OffersWithABufferOutOfRangeAreStoredWithTheNearestOne)
{
    tokenFor (plugin);
    // The stored buffer is clamped to the range 0 to 10000: -1 is kept as 0 and 20000 as 10000.
    for (const auto& [sent, kept] : {std::pair{-1, 0}, std::pair{20000, 10000}})
    {
        const auto listener = join();
        const auto reply = plugin.post (sessionPath() + "/listener/" + listener.id + "/offer",
                                        offerBody (sampleSdp ("offer"), Json::array(), sent));
        ASSERT_EQ (reply.status, 200) << reply.body;
        EXPECT_EQ (state (listener)["bufferMs"], kept);
    }
}

TEST_P (Contract, APluginWithoutATokenIsKnownByItsAddressUntilATokenHolderStreams)
{
    // The token request failed: the plug-in streams on and sends its session requests without the header.
    const std::string update = Json{{"studioId", studioA}, {"bufferMs", 200}}.dump();
    // No token was ever issued, so the first request makes the plug-in's address the holder and
    // every later request from it passes.
    EXPECT_EQ (plugin.post ("/session/update", update).status, 200);
    EXPECT_EQ (plugin.get (sessionPath()).status, 200);
    EXPECT_EQ (plugin.post (sessionPath() + "/pause", "").status, 200);
    EXPECT_EQ (table()["paused"], true);
    EXPECT_EQ (plugin.post (sessionPath() + "/resume", "").status, 200);
    EXPECT_EQ (otherMachine.post (sessionPath() + "/pause", "").error(), "session_in_use");
    EXPECT_EQ (otherMachine.del (sessionPath()).error(), "session_in_use");
    EXPECT_EQ (plugin.del (sessionPath()).status, 200);
    // Once the holder deletes the session, the studio id is free and the other machine's poll
    // succeeds.
    EXPECT_EQ (otherMachine.get (sessionPath()).status, 200)
        << "the session ended: another machine may stream";
}

TEST_P (Contract, ListsListenersInJoiningOrderWithTheirFlags)
{
    tokenFor (plugin);
    const auto first = join();
    const auto second = join();
    const auto reply = plugin.get (sessionPath());
    ASSERT_EQ (reply.status, 200);
    // The raw body is compared, so listeners must come out in joining order with all three flags
    // false before any offer.
    const std::string expected =
        R"({"listeners":{")" + first.id + R"(":{"hasOffer":false,"hasAnswer":false,"listening":false},")" +
        second.id + R"(":{"hasOffer":false,"hasAnswer":false,"listening":false}},"paused":false})";
    EXPECT_EQ (reply.body, expected);
}

TEST_P (Contract, ASessionExistsAsSoonAsThePluginPolls)
{
    // Polling a studio nobody has used creates an empty, unpaused session instead of a 404.
    const auto reply = plugin.get (sessionPath (studioB));
    EXPECT_EQ (reply.status, 200);
    EXPECT_EQ (reply.body, R"({"listeners":{},"paused":false})");
}

TEST_P (Contract, CarriesOfferAndAnswerBetweenPluginAndPage)
{
    tokenFor (plugin);
    const auto listener = join();
    const auto offerReply =
        plugin.post (sessionPath() + "/listener/" + listener.id + "/offer",
                     offerBody (sampleSdp ("offer"),
                                Json::array ({"a=candidate:1 1 udp 1 10.200.0.1 5000 typ host"}), 350));
    ASSERT_EQ (offerReply.status, 200) << offerReply.body;

    const auto view = state (listener);
    EXPECT_EQ (view["state"], "live");
    EXPECT_EQ (view["bufferMs"], 350);
    EXPECT_EQ (view["offer"]["sdp"], sampleSdp ("offer"));
    EXPECT_EQ (view["offer"]["candidates"], Json::array ({"a=candidate:1 1 udp 1 10.200.0.1 5000 typ host"}));
    EXPECT_EQ (view["iceServers"], Json::array()) << "no TURN server is configured";
    EXPECT_EQ (table()["listeners"][listener.id]["hasOffer"], true);

    // Until the page answers, asking for the answer gives no_answer.
    EXPECT_EQ (plugin.get (sessionPath() + "/listener/" + listener.id + "/answer").error(), "no_answer");
    ASSERT_EQ (answer (listener, view["offerSeq"].get<std::uint64_t>()).status, 200);
    // Once answered, the offer is no longer in the page's state, so a page that polls again does
    // not answer it twice.
    EXPECT_FALSE (state (listener).contains ("offer")) << "the offer is handed out until it is answered";

    const auto row = table()["listeners"][listener.id];
    EXPECT_EQ (row["hasAnswer"], true);
    // An answer alone does not make the listener count as listening; only the page's own report
    // below does.
    EXPECT_EQ (row["listening"], false);
    const auto fetched = plugin.get (sessionPath() + "/listener/" + listener.id + "/answer");
    ASSERT_EQ (fetched.status, 200);
    EXPECT_EQ (fetched.json(),
               (Json{{"answer", sampleSdp ("answer")},
                     {"candidates", {"candidate:2 1 udp 2122260223 10.200.0.2 40000 typ host"}}}));

    const auto listening = page.post ("/listen/" + std::string (studioA) + "/" + listener.id + "/listening",
                                      R"({"listening":true})", {listener.keyHeader()});
    ASSERT_EQ (listening.status, 200);
    EXPECT_EQ (table()["listeners"][listener.id]["listening"], true);
}

TEST_P (Contract, RefusesOffersThatAreNotSessionDescriptions)
{
    tokenFor (plugin);
    const auto listener = join();
    const std::string path = sessionPath() + "/listener/" + listener.id + "/offer";
    const std::string sdp = sampleSdp ("offer");
    Json tooMany = Json::array();
    // 65 candidates, one over what the service accepts.
    for (int i = 0; i < 65; ++i)
        tooMany.push_back ("a=candidate:" + std::to_string (i));
    // Rows cover a body that is not JSON, a missing or non-SDP offer, an SDP over 32 KiB,
    // candidates that are not an array, contain CRLF, are over 1024 characters or are not strings,
    // too many candidates, and a buffer given as text.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"not json", "invalid_json"},
        {R"({"iceCandidates":[],"bufferMs":0})", "invalid_request"},
        {offerBody ("hello"), "invalid_request"},
        {offerBody (""), "invalid_request"},
        {offerBody (sdp + std::string (33 * 1024, 'a')), "invalid_request"},
        {Json{{"offer", sdp}, {"iceCandidates", "a=candidate:1"}}.dump(), "invalid_request"},
        {offerBody (sdp, Json::array ({"a=candidate:1\r\na=inject"})), "invalid_request"},
        {offerBody (sdp, Json::array ({std::string (1025, 'c')})), "invalid_request"},
        {offerBody (sdp, Json::array ({42})), "invalid_request"},
        {offerBody (sdp, tooMany), "invalid_request"},
        {Json{{"offer", sdp}, {"iceCandidates", Json::array()}, {"bufferMs", "200"}}.dump(),
         "invalid_request"},
    };
    for (const auto& [body, word] : cases)
    {
        SCOPED_TRACE (body.substr (0, 80));
        const auto reply = plugin.post (path, body);
        EXPECT_EQ (reply.status, 400);
        EXPECT_EQ (reply.error(), word);
    }
    // None of the refused offers was stored.
    EXPECT_EQ (table()["listeners"][listener.id]["hasOffer"], false);

    // Thirty-two zeros are well formed, so the id is looked up and not found (404); NOT-AN-ID is
    // refused by its shape (400) without a lookup.
    const auto unknown =
        plugin.post (sessionPath() + "/listener/" + std::string (32, '0') + "/offer", offerBody (sdp));
    EXPECT_EQ (unknown.status, 404);
    EXPECT_EQ (unknown.error(), "listener_not_found");
    const auto malformed = plugin.post (sessionPath() + "/listener/NOT-AN-ID/offer", offerBody (sdp));
    EXPECT_EQ (malformed.status, 400);
    EXPECT_EQ (malformed.error(), "invalid_listener_id");
}

TEST_P (Contract, ShowsPauseAndResumeToListeners)
{
    const auto token = tokenFor (plugin);
    const auto listener = join();
    // Pause and resume answer with the new paused flag, and the page's state follows it.
    EXPECT_EQ (plugin.post (sessionPath() + "/pause", "", {tokenHeader (token)}).body, R"({"paused":true})");
    EXPECT_EQ (state (listener)["state"], "paused");
    EXPECT_EQ (table()["paused"], true);
    EXPECT_EQ (plugin.post (sessionPath() + "/resume", "", {tokenHeader (token)}).body,
               R"({"paused":false})");
    EXPECT_EQ (state (listener)["state"], "live");
}

TEST_P (Contract, DeletingTheSessionEndsItForItsListeners)
{
    const auto token = tokenFor (plugin);
    const auto listener = join();
    offer (listener);
    ASSERT_EQ (plugin.del (sessionPath(), {tokenHeader (token)}).status, 200);
    const auto view = state (listener);
    // The listener outlives the session: it sees offline and its offer number goes back to 0.
    EXPECT_EQ (view["state"], "offline");
    EXPECT_EQ (view["offerSeq"], 0);
    // The next session of the studio finds the page waiting, without an offer, so it is announced again.
    tokenFor (plugin);
    // A new token starts a session that still lists the waiting listener, with no offer, so the
    // plug-in offers to it again.
    EXPECT_EQ (table()["listeners"][listener.id]["hasOffer"], false);
}

TEST_P (Contract, ThePluginDropsAListener)
{
    tokenFor (plugin);
    const auto listener = join();
    const std::string path = sessionPath() + "/listener/" + listener.id;
    EXPECT_EQ (plugin.del (path).body, R"({"removed":true})");
    EXPECT_EQ (
        page.get ("/listen/" + std::string (studioA) + "/" + listener.id + "/state", {listener.keyHeader()})
            .error(),
        "listener_not_found");
    const auto again = plugin.del (path);
    // Deleting the same listener again gives 404, not a second success.
    EXPECT_EQ (again.status, 404);
    EXPECT_EQ (again.error(), "listener_not_found");
    EXPECT_EQ (table()["listeners"], Json::object());
}

//==============================================================================================================
// Listener page endpoints

TEST_P (Contract, ServesTheListenerPage)
{
    const auto html = page.get ("/listen/" + std::string (studioA));
    ASSERT_EQ (html.status, 200);
    // The page loads its script from /static with a policy that allows only same-origin scripts.
    EXPECT_EQ (html.header ("content-type"), "text/html; charset=utf-8");
    EXPECT_NE (html.body.find ("/static/listener.js"), std::string::npos);
    EXPECT_NE (html.header ("content-security-policy").find ("script-src 'self'"), std::string::npos);
    const auto script = page.get ("/static/listener.js");
    EXPECT_EQ (script.status, 200);
    EXPECT_EQ (script.header ("content-type"), "text/javascript; charset=utf-8");
    EXPECT_EQ (page.get ("/static/listener.css").status, 200);
    // Only the named assets are served under /static; the page's HTML is not reachable there.
    EXPECT_EQ (page.get ("/static/listen.html").status, 404);
    // "%20" is a space, which a studio id may not contain.
    const auto invalid = page.get ("/listen/not%20valid");
    EXPECT_EQ (invalid.status, 400);
    EXPECT_EQ (invalid.error(), "invalid_studio_id");
}

TEST_P (Contract, JoinIssuesAListenerIdAndKey)
{
    const auto reply = page.post ("/listen/" + std::string (studioA) + "/join", "");
    ASSERT_EQ (reply.status, 200);
    const auto body = reply.json();
    EXPECT_TRUE (isValidListenerId (body.value ("listenerId", "")));
    EXPECT_TRUE (isValidSecret (body.value ("listenerKey", "")));
    // The join tells the page to poll once a second.
    EXPECT_EQ (body.value ("pollMs", 0), 1000);
    const auto view = state ({body["listenerId"], body["listenerKey"]});
    EXPECT_EQ (view["state"], "offline") << "nobody streams yet";
}

// Every page request is checked the same way: no key gives 401, and a key that belongs to another
// listener of the same studio gives 403.
TEST_P (Contract, PageRequestsNeedTheListenersKey)
{
    tokenFor (plugin);
    const auto listener = join();
    const auto other = join();
    const std::string base = "/listen/" + std::string (studioA) + "/" + listener.id;
    struct Case
    {
        const char* name;
        std::function<HttpReply (const HttpsClient::Headers&)> send;
    };
    const Case requests[] = {
        {"state", [&] (const HttpsClient::Headers& h) { return page.get (base + "/state", h); }},
        {"answer",
         [&] (const HttpsClient::Headers& h) {
             return page.post (base + "/answer",
                               Json{{"offerSeq", 1}, {"answer", sampleSdp ("answer")}}.dump(), h);
         }},
        {"listening", [&] (const HttpsClient::Headers& h)
         { return page.post (base + "/listening", R"({"listening":true})", h); }},
        {"leave", [&] (const HttpsClient::Headers& h) { return page.post (base + "/leave", "", h); }},
    };
    for (const auto& request : requests)
    {
        SCOPED_TRACE (request.name);
        const auto missing = request.send ({});
        EXPECT_EQ (missing.status, 401);
        EXPECT_EQ (missing.error(), "missing_listener_key");
        const auto wrong = request.send ({other.keyHeader()});
        EXPECT_EQ (wrong.status, 403);
        EXPECT_EQ (wrong.error(), "invalid_listener_key");
    }
}

TEST_P (Contract, RefusesAnswersToNoOrAReplacedOffer)
{
    tokenFor (plugin);
    const auto listener = join();
    // Before any offer, an answer is refused with 409 no_offer.
    auto reply = answer (listener, 1);
    EXPECT_EQ (reply.status, 409);
    EXPECT_EQ (reply.error(), "no_offer");
    const auto first = offer (listener);
    const auto second = offer (listener);
    // Only the newest offer number is accepted: answering the first after a second offer gives
    // offer_superseded, while the second still succeeds.
    reply = answer (listener, first);
    EXPECT_EQ (reply.status, 409);
    EXPECT_EQ (reply.error(), "offer_superseded");
    EXPECT_EQ (answer (listener, second).status, 200);

    const std::string path = "/listen/" + std::string (studioA) + "/" + listener.id + "/answer";
    // Bodies without an answer, with the offer number as text or with an answer that is not SDP
    // are refused, as is a listening flag given as text below.
    for (const std::string& body : {std::string ("{}"), Json{{"offerSeq", second}}.dump(),
                                    Json{{"offerSeq", "1"}, {"answer", sampleSdp ("answer")}}.dump(),
                                    Json{{"offerSeq", second}, {"answer", "not sdp"}}.dump()})
        EXPECT_EQ (page.post (path, body, {listener.keyHeader()}).error(), "invalid_request") << body;
    EXPECT_EQ (page.post ("/listen/" + std::string (studioA) + "/" + listener.id + "/listening",
                          R"({"listening":"yes"})", {listener.keyHeader()})
                   .error(),
               "invalid_request");
}

TEST_P (Contract, APageLeavesWithABeaconThatCarriesItsKeyInTheBody)
{
    const auto listener = join();
    // A beacon cannot set custom headers, so the key in the body must be accepted instead of the
    // header.
    const auto reply = page.post ("/listen/" + std::string (studioA) + "/" + listener.id + "/leave",
                                  Json{{"listenerKey", listener.key}}.dump());
    EXPECT_EQ (reply.status, 200) << reply.body;
    EXPECT_EQ (table()["listeners"], Json::object());
}

//==============================================================================================================
// Expiry, caps and rate limits

TEST_P (Contract, ListenersAndHoldersExpireWhenTheyFallSilent)
{
    // The quiet listener joins and never polls, while the other polls the page's state every 10 s
    // on the injected clock.
    tokenFor (plugin);
    const auto quiet = join();
    const auto polling = join();
    // Four steps of 10 s: the plug-in polls each step and keeps holding the session, and the quiet
    // listener has expired within those 40 s.
    for (int i = 0; i < 4; ++i)
    {
        service.clock.advanceSeconds (10);
        state (polling);
        ASSERT_EQ (plugin.get (sessionPath()).status, 200);
    }
    const auto listeners = table()["listeners"];
    EXPECT_FALSE (listeners.contains (quiet.id));
    EXPECT_TRUE (listeners.contains (polling.id));

    // The plug-in still holds the session, so the other machine is refused.
    EXPECT_EQ (otherMachine.get (sessionPath()).error(), "session_in_use");
    // Twelve steps of 10 s are 120 s without a poll from the plug-in, while the polling listener
    // keeps the session itself alive.
    for (int i = 0; i < 12; ++i)
    {
        service.clock.advanceSeconds (10);
        state (polling);
    }
    EXPECT_EQ (otherMachine.post ("/session/control-token", Json{{"studioId", studioA}}.dump()).status, 200)
        << "two minutes without a poll release the studio id";
    // The holder has changed, so the first machine is now the one refused.
    EXPECT_EQ (plugin.get (sessionPath()).error(), "session_in_use");
}

TEST_P (LimitedContract, CapsListenersPerSessionAndSessions)
{
    join();
    join();
    // A third listener of studio A is refused with 403 session_full.
    auto full = page.post ("/listen/" + std::string (studioA) + "/join", "");
    EXPECT_EQ (full.status, 403);
    EXPECT_EQ (full.error(), "session_full");

    // Studio A's session from the joins and studio B's from this poll fill both slots, so a third
    // studio is refused.
    EXPECT_EQ (plugin.get (sessionPath (studioB)).status, 200);
    const std::string third = "c0ffee00-1111-2222-3333-444455556666";
    auto refused = plugin.get (sessionPath (third));
    EXPECT_EQ (refused.status, 403);
    EXPECT_EQ (refused.error(), "service_temporarily_unavailable");
    refused = page.post ("/listen/" + third + "/join", "");
    // The same refusal reaches the plug-in as 403 and the page as 503.
    EXPECT_EQ (refused.status, 503);
    EXPECT_EQ (refused.error(), "service_temporarily_unavailable");

    service.clock.advanceSeconds (30); // studioA's listeners expire, and with them the session
    EXPECT_EQ (plugin.get (sessionPath (third)).status, 200);
}

TEST_P (RateLimitedContract, LimitsRequestsPerClientAddress)
{
    // Three requests use up the burst for 127.0.0.1.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ (plugin.get (sessionPath()).status, 200) << i;
    auto refused = plugin.get (sessionPath());
    EXPECT_EQ (refused.status, 403) << "the plug-in backs off on this refusal";
    EXPECT_EQ (refused.error(), "service_temporarily_unavailable");
    // A page route from the same address is rate limited too, but answers 429 with a Retry-After
    // header.
    refused = plugin.post ("/listen/" + std::string (studioA) + "/join", "");
    EXPECT_EQ (refused.status, 429);
    EXPECT_EQ (refused.error(), "rate_limited");
    EXPECT_EQ (refused.header ("retry-after"), "2");

    EXPECT_EQ (otherMachine.get (sessionPath (studioB)).status, 200)
        << "other addresses have their own budget";
    service.clock.advanceSeconds (1);
    // One second on the injected clock restores room for one more request.
    EXPECT_EQ (plugin.get (sessionPath()).status, 200);
}

TEST_P (RateLimitedContract, LimitsDiagnosticReportsSeparately)
{
    // The report limit allows one report now and another only after 60 s; session requests do not
    // draw on it.
    EXPECT_EQ (plugin.post ("/support/diagnostic", R"({"reportCode":"DIAG-20261213-AAAA"})").status, 200);
    const auto refused = plugin.post ("/support/diagnostic", R"({"reportCode":"DIAG-20261213-BBBB"})");
    EXPECT_EQ (refused.status, 429);
    // Even the refusal is a JSON array.
    EXPECT_TRUE (refused.json().is_array())
        << "the plug-in would count a JSON object as success: " << refused.body;
    service.clock.advanceSeconds (60);
    EXPECT_EQ (plugin.post ("/support/diagnostic", R"({"reportCode":"DIAG-20261213-CCCC"})").status, 200);
}

TEST_P (Contract, ShedsLoadWithTheWordsEachCallerUnderstands)
{
    // The request is handed to the API directly, with the overloaded flag set as the server would
    // set it, so load shedding is tested without making the service busy.
    ApiRequest request;
    request.method = "GET";
    request.path = sessionPath();
    request.clientAddress = "127.0.0.1";
    request.overloaded = true;
    auto reply = service.server->api().handle (request);
    // The session route answers with 403, the listener join with 503, both with the same error
    // word.
    EXPECT_EQ (reply.status, 403);
    EXPECT_EQ (reply.body, R"({"error":"service_temporarily_unavailable"})");
    request.path = "/listen/" + std::string (studioA) + "/join";
    request.method = "POST";
    request.contentType = "application/json";
    reply = service.server->api().handle (request);
    EXPECT_EQ (reply.status, 503);
}

//==============================================================================================================
// TURN credentials and version

TEST_P (Contract, GivesAnEmptyListWithoutTurnServers)
{
    // Without TURN servers the list is empty, even when no sessionId is given.
    const auto reply = plugin.get ("/turn-credentials?sessionId=" + std::string (studioA));
    EXPECT_EQ (reply.status, 200);
    EXPECT_EQ (reply.body, "[]");
    EXPECT_EQ (plugin.get ("/turn-credentials").body, "[]");
}

TEST_P (TurnContract, GivesTimeLimitedTurnCredentialsToTheStreamingMachineAndItsListeners)
{
    tokenFor (plugin);
    const auto reply = plugin.get ("/turn-credentials?sessionId=" + std::string (studioA));
    ASSERT_EQ (reply.status, 200) << reply.body;
    const auto list = reply.json();
    ASSERT_EQ (list.size(), 2u);
    // Expiry in whole seconds, now plus the 3600 s lifetime, then the first eight characters of
    // the studio id: a clock at 5,000,250 ms gives "8600:studio-" followed by those characters.
    const std::string username = std::to_string (service.clock.wallClockMillis() / 1000 + 3600) + ":studio-" +
                                 std::string (studioA).substr (0, 8);
    EXPECT_EQ (list[0],
               (Json{{"urls", "turn:turn.example.invalid:3478"},
                     {"username", username},
                     {"credential", TurnCredentialIssuer::passwordFor ("coturn-shared-secret", username)}}));
    EXPECT_EQ (list[1]["urls"], "turn:turn.example.invalid:3478?transport=tcp");

    // Only the machine that holds the session gets credentials for it.
    const auto refused = otherMachine.get ("/turn-credentials?sessionId=" + std::string (studioA));
    EXPECT_EQ (refused.status, 403);
    EXPECT_EQ (refused.error(), "not_authorized");
    // With TURN servers configured, a missing sessionId is refused instead of giving an empty
    // list.
    EXPECT_EQ (plugin.get ("/turn-credentials").error(), "invalid_studio_id");

    const auto listener = join();
    const auto forPage =
        page.get ("/turn-credentials?sessionId=" + std::string (studioA) + "&listenerId=" + listener.id,
                  {listener.keyHeader()});
    ASSERT_EQ (forPage.status, 200);
    // The page's username adds the listener id after the studio prefix, so each listener's
    // credentials are told apart from the plug-in's.
    const std::string listenerUser = std::to_string (service.clock.wallClockMillis() / 1000 + 3600) +
                                     ":listener-" + std::string (studioA).substr (0, 8) + "-" + listener.id;
    EXPECT_EQ (forPage.json()[0]["username"], listenerUser);
    offer (listener);
    // The state view after an offer carries both servers, with credentials for that listener.
    EXPECT_EQ (state (listener)["iceServers"].size(), 2u) << "the offer comes with the servers to answer it";
    EXPECT_EQ (state (listener)["iceServers"][0]["username"], listenerUser) << "attributed to the listener";
}

TEST_P (Contract, AnswersTheVersionInTheTextTheClientSearches)
{
    const auto reply = plugin.get ("/version");
    EXPECT_EQ (reply.status, 200);
    // The default test configuration's version, no required update, empty message and URL.
    EXPECT_EQ (reply.body, R"({"latestVersion":"1.0.21","required":false,"message":"","downloadUrl":""})");
}

TEST_P (Contract, AnswersHeadLikeGetWithoutABody)
{
    const auto head = plugin.request ("HEAD", "/version", nullptr);
    EXPECT_EQ (head.status, 200);
    EXPECT_TRUE (head.body.empty());
    // HEAD has no body but announces the length of the body GET would send.
    EXPECT_EQ (head.header ("content-length"), std::to_string (plugin.get ("/version").body.size()));
}

TEST_P (TurnContract, AnswersAConfiguredRequiredUpdate)
{
    EXPECT_EQ (
        plugin.get ("/version").body,
        R"({"latestVersion":"2.0.0","required":true,"message":"Version 2 is required","downloadUrl":"https://orvane.audio/pelko/download"})");
}

//==============================================================================================================
// Diagnostic reports

namespace
{
/** The stored reports in the order they came: from the data folder's file, or with Redis from the list of
    references and the report each names, as an operator reads them. */
std::vector<Json> archivedReports (const std::filesystem::path& dataDir, StoreKind kind)
{
    std::vector<Json> lines;
    if (kind == StoreKind::Redis)
    {
        auto& redis = RedisServer::shared().client();
        // LRANGE 0 -1 reads the whole list of references; if the command fails the loop sees an
        // empty list.
        auto references = redis.command ({"LRANGE", "orvane:reports", "0", "-1"});
        for (const auto& reference : references ? references->elements : std::vector<RedisValue>{})
            if (auto report = redis.command ({"GET", "orvane:report:" + reference.text}))
                lines.push_back (Json::parse (report->text));
        return lines;
    }
    // One JSON document per line; a file that does not exist yields no reports.
    std::ifstream file (dataDir / "diagnostics.jsonl");
    std::string line;
    while (std::getline (file, line))
        lines.push_back (Json::parse (line));
    return lines;
}

/** "R-", the UTC date as eight digits, "-", eight characters without I, O, 0 and 1. */
bool isReference (const std::string& text)
{
    const std::string alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    // 19 characters: "R-" at 0 and 1, digits at 2 to 9, "-" at 10, and eight characters from the
    // alphabet at 11 to 18.
    if (text.size() != 19 || ! text.starts_with ("R-") || text[10] != '-')
        return false;
    for (std::size_t i = 2; i < 10; ++i)
        if (! std::isdigit (static_cast<unsigned char> (text[i])))
            return false;
    // The length check already fixes the suffix at eight characters, so this only checks that each
    // is in the alphabet.
    return text.find_first_not_of (alphabet, 11) == std::string::npos;
}

// A report as the plug-in sends it; the stored copy must equal it field for field.
const std::string sampleReport =
    R"json({"reportCode":"DIAG-20261213-K7QX","machineId":"0f8e7d6c-5b4a-3928-1706-f5e4d3c2b1a0","machineName":"Windows (Desktop)","os":"Windows 11","pluginVersion":"1.0.21","dawName":"REAPER","pluginFormat":"VST3","translated":-1,"sampleRate":48000,"bufferSize":512,"connectionState":"Connected","connectedListeners":1,"connected":true,"lastError":"Live","logTail":"line one\nline two"})json";
} // namespace

TEST_P (Contract, StoresDiagnosticReportsAndReturnsAReference)
{
    const auto reply = plugin.post ("/support/diagnostic", sampleReport);
    ASSERT_EQ (reply.status, 200) << reply.body;
    const std::string reference = reply.json().value ("reference", "");
    EXPECT_TRUE (isReference (reference)) << reference;

    const auto stored = archivedReports (data.path(), GetParam());
    ASSERT_EQ (stored.size(), 1u);
    EXPECT_EQ (stored[0]["reference"], reference);
    // The stored entry wraps the report as sent together with the reference the reply gave.
    EXPECT_EQ (stored[0]["report"], Json::parse (sampleReport));
    if (GetParam() == StoreKind::Memory)
    {
        // With the memory store the report file is readable and writable only by its owner.
        EXPECT_EQ (std::filesystem::status (data.path() / "diagnostics.jsonl").permissions() &
                       std::filesystem::perms::all,
                   std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
}

TEST_P (Contract, RefusesDiagnosticReportsWithoutAJsonObjectReply)
{
    // Whatever goes wrong, the reply must not be a JSON object: the plug-in shows success for any object.
    const std::vector<std::pair<std::string, long>> cases{{"", 400},
                                                          {"not json", 400},
                                                          {"[]", 400},
                                                          {"\"text\"", 400},
                                                          {std::string (1024 * 1024 + 1, ' '), 413}};
    for (const auto& [body, status] : cases)
    {
        SCOPED_TRACE (body.substr (0, 20));
        const auto reply = plugin.post ("/support/diagnostic", body);
        EXPECT_EQ (reply.status, status);
        EXPECT_TRUE (reply.json().is_array()) << reply.body;
        EXPECT_FALSE (reply.error().empty());
    }
    // No refused report was stored.
    EXPECT_TRUE (archivedReports (data.path(), GetParam()).empty());
}

TEST_P (Contract, DiagnosticReportsSurviveARestart)
{
    const auto first = plugin.post ("/support/diagnostic", sampleReport).json().value ("reference", "");
    service.server->stop();
    // A new server is built on the same data folder and the same store kind, which is what must
    // keep the first report.
    service.server = std::make_unique<HttpsServer> (onStore (testConfig (data.path()), GetParam(), false),
                                                    service.clock, RandomSource::secure());
    service.server->start();
    const auto second =
        service.client().post ("/support/diagnostic", sampleReport).json().value ("reference", "");

    const auto stored = archivedReports (data.path(), GetParam());
    // Both reports are there in the order they came, and two identical reports still get different
    // references.
    ASSERT_EQ (stored.size(), 2u);
    EXPECT_EQ (stored[0]["reference"], first);
    EXPECT_EQ (stored[1]["reference"], second);
    EXPECT_NE (first, second);
}

//==============================================================================================================
// Bad requests

TEST_P (Contract, EveryBadRequestGetsAJsonErrorAndA4xx)
{
    // A hundred nested arrays, which the service refuses as invalid_json.
    std::string deep (100, '[');
    deep += std::string (100, ']');
    // The bytes 0xFF and 0xFE are not valid UTF-8 anywhere in a string.
    const std::string invalidUtf8 = std::string (R"({"studioId":")") + "\xff\xfe" + R"("})";
    struct Case
    {
        std::string method;
        std::string path;
        std::string body;
        long status;
        std::string word;
    };
    // Unknown paths give 404, known paths with the wrong method 405, malformed ids 400; the
    // control-token body limit is 64 KiB, and a 2 MiB update is refused as too large too.
    const std::vector<Case> cases{
        {"GET", "/", "", 404, "not_found"},
        {"GET", "/nothing/here", "", 404, "not_found"},
        {"GET", "/session", "", 404, "not_found"},
        {"GET", "/session/control-token", "", 405, "method_not_allowed"},
        {"PUT", "/version", "{}", 405, "method_not_allowed"},
        {"POST", sessionPath(), "{}", 405, "method_not_allowed"},
        {"GET", "/session/a", "", 400, "invalid_studio_id"},
        {"GET", "/session/" + std::string (65, 'a'), "", 400, "invalid_studio_id"},
        {"GET", sessionPath() + "/listener/xyz/answer", "", 400, "invalid_listener_id"},
        {"GET", sessionPath() + "/unknown", "", 404, "not_found"},
        {"POST", "/session/control-token", deep, 400, "invalid_json"},
        {"POST", "/session/control-token", invalidUtf8, 400, "invalid_json"},
        {"POST", "/session/control-token", std::string (64 * 1024 + 1, ' '), 413, "payload_too_large"},
        {"POST", "/session/update", std::string (2 * 1024 * 1024, ' '), 413, "payload_too_large"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.method + " " + c.path.substr (0, 60));
        // An empty body is sent as no body at all.
        const auto reply = plugin.request (c.method, c.path, c.body.empty() ? nullptr : &c.body);
        EXPECT_EQ (reply.status, c.status) << reply.body;
        EXPECT_EQ (reply.error(), c.word) << reply.body;
        // Every error, whatever its status, comes as JSON.
        EXPECT_EQ (reply.header ("content-type"), "application/json");
    }
    // After all the bad requests the service still answers.
    EXPECT_EQ (plugin.get ("/version").status, 200) << "the service is still there";
}

// Every contract fixture runs against both stores; storeName gives each run a readable name.
INSTANTIATE_TEST_SUITE_P (Stores, Contract, ::testing::Values (StoreKind::Memory, StoreKind::Redis),
                          storeName);
INSTANTIATE_TEST_SUITE_P (Stores, LimitedContract, ::testing::Values (StoreKind::Memory, StoreKind::Redis),
                          storeName);
INSTANTIATE_TEST_SUITE_P (Stores, RateLimitedContract,
                          ::testing::Values (StoreKind::Memory, StoreKind::Redis), storeName);
INSTANTIATE_TEST_SUITE_P (Stores, TurnContract, ::testing::Values (StoreKind::Memory, StoreKind::Redis),
                          storeName);
