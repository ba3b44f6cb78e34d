// Several instances of the service over one Redis: one session served by whichever instance a request
// reaches, races between instances, restarts of every instance, and Redis going away and coming back.

#include "RedisStore.h"
#include "RedisTestServer.h"
#include "ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace orvane::service;
using namespace orvane::service::testing;

namespace
{
// The fixture runs two service instances over one Redis server, so sessions, listeners and reports
// can pass between instances only through the store. The two instances are held in unique_ptrs so
// that a test can destroy them and build new ones.
class SeveralInstances : public ::testing::Test
{
protected:
    ServiceConfig config()
    {
        // Both instances get the same data folder and the same Redis URL, so a restart rebuilds
        // the same configuration.
        auto c = testConfig (data.path());
        c.store = redis.url();
        c.studioBindingRateLimit.perSecond = 0;          // the races bind a new studio id each round
        c.limits.maxHolderlessSessionsPerAddress = 1000; // and open a new session each round
        c.limits.maxListenersPerAddress = 8;
        return c;
    }

    /** Both requests at once, each on a thread of its own. */
    static std::pair<HttpReply, HttpReply> together (const std::function<HttpReply()>& a,
                                                     const std::function<HttpReply()>& b)
    {
        // ready is a barrier. Each thread adds one and then spins until both have arrived, so the
        // two requests leave together rather than one finishing before the other thread has
        // started.
        std::atomic<int> ready{0};
        HttpReply first, second;
        // The lambda captures by reference and writes into first and second, which stay alive
        // because both threads are joined before the return.
        auto run = [&] (const std::function<HttpReply()>& request, HttpReply& reply)
        {
            ++ready;
            while (ready.load() < 2)
                std::this_thread::yield();
            reply = request();
        };
        std::thread one ([&] { run (a, first); });
        std::thread two ([&] { run (b, second); });
        // Joining both threads before the return is what makes it correct to read first and
        // second.
        one.join();
        two.join();
        return {first, second};
    }

    static std::string joinPath (const std::string& studio) { return "/listen/" + studio + "/join"; }

    // data and redis are declared before first and second, so they exist when config() runs in the
    // instances' initialisers. They are also destroyed after both instances.
    TempFolder data;
    RedisServer redis;
    std::unique_ptr<LocalService> first = std::make_unique<LocalService> (config());
    std::unique_ptr<LocalService> second = std::make_unique<LocalService> (config());
};

// Each race runs 50 times, each time on a fresh studio id, so one lucky interleaving cannot pass
// the test alone.
constexpr int rounds = 50;
} // namespace

// The seven sequential joins alternate instances (pageA at i = 0, 2, 4, 6 and pageB at i = 1, 3,
// 5), so the listener count spans both instances before the race. The test fails if both instances
// see seven listeners and both admit.
TEST_F (SeveralInstances, OfTheEighthAndNinthListenerAdmittedAtOnceThroughTwoInstancesOneGetsIn)
{
    const auto pageA = first->client ("127.0.0.3");
    const auto pageB = second->client ("127.0.0.4");
    for (int round = 0; round < rounds; ++round)
    {
        const std::string studio = "race-listeners-" + std::to_string (round);
        for (int i = 0; i < 7; ++i)
            ASSERT_EQ ((i % 2 == 0 ? pageA : pageB).post (joinPath (studio), "").status, 200);
        const auto [a, b] = together ([&] { return pageA.post (joinPath (studio), ""); },
                                      [&] { return pageB.post (joinPath (studio), ""); });
        // Adding two bools counts the successes, so the expectation is one success and one
        // refusal.
        EXPECT_EQ ((a.status == 200) + (b.status == 200), 1) << "round " << round << ": " << a.body << b.body;
        EXPECT_EQ ((a.error() == "session_full") + (b.error() == "session_full"), 1);
    }
}

// Both machines present the studio key but from different addresses. Whichever claim lands first
// holds the session, and the other must get session_in_use.
TEST_F (SeveralInstances, OfTwoMachinesClaimingOneStudioThroughTwoInstancesOneWins)
{
    const auto machineA = first->client ("127.0.0.1").withHeaders ({studioKeyHeader()});
    const auto machineB = second->client ("127.0.0.2").withHeaders ({studioKeyHeader()});
    for (int round = 0; round < rounds; ++round)
    {
        // A fresh studio id each round keeps the holder from the previous round from deciding the
        // outcome.
        const std::string body = Json{{"studioId", "race-claim-" + std::to_string (round)}}.dump();
        const auto [a, b] = together ([&] { return machineA.post ("/session/control-token", body); },
                                      [&] { return machineB.post ("/session/control-token", body); });
        EXPECT_EQ ((a.status == 200) + (b.status == 200), 1) << "round " << round << ": " << a.body << b.body;
        EXPECT_EQ ((a.error() == "session_in_use") + (b.error() == "session_in_use"), 1);
    }
}

// Every step crosses instances: the claim goes through first, the join, offer and answer through
// second, and the reads of the state and answer through first.
TEST_F (SeveralInstances, OneSessionIsServedByWhicheverInstanceARequestReachesAndOutlivesThemAll)
{
    const auto viaFirst = first->client ("127.0.0.1").withHeaders ({studioKeyHeader()});
    const auto viaSecond = second->client ("127.0.0.1").withHeaders ({studioKeyHeader()});
    const std::string session = "/session/" + std::string (studioA);

    // value("token", "") returns an empty string when the claim fails, and the next assertion
    // catches that.
    const auto token = viaFirst.post ("/session/control-token", Json{{"studioId", studioA}}.dump())
                           .json()
                           .value ("token", "");
    ASSERT_FALSE (token.empty());
    const auto joined = second->client ("127.0.0.3").post (joinPath (studioA), "").json();
    const std::string listenerId = joined.value ("listenerId", ""), key = joined.value ("listenerKey", "");
    const std::string listenerPath = "/listen/" + std::string (studioA) + "/" + listenerId;

    const auto offer = Json{{"offer", sampleSdp ("offer")}, {"iceCandidates", Json::array()}}.dump();
    ASSERT_EQ (
        viaSecond.post (session + "/listener/" + listenerId + "/offer", offer, {"X-Session-Token: " + token})
            .status,
        200);
    // The other instance must already see the offer posted through second, together with the
    // offerSeq that the answer must echo.
    const auto state =
        first->client ("127.0.0.3").get (listenerPath + "/state", {"X-Listener-Key: " + key}).json();
    EXPECT_EQ (state.value ("state", ""), "live");
    ASSERT_TRUE (state.contains ("offer")) << state.dump();
    const auto answer = Json{
        {"offerSeq", state["offerSeq"]}, {"answer", sampleSdp ("answer")}, {"candidates", Json::array()}};
    ASSERT_EQ (second->client ("127.0.0.3")
                   .post (listenerPath + "/answer", answer.dump(), {"X-Listener-Key: " + key})
                   .status,
               200);
    EXPECT_EQ (
        viaFirst.get (session + "/listener/" + listenerId + "/answer", {"X-Session-Token: " + token}).status,
        200);

    // Every instance stops and starts again: the session, its holder and its listener are all still there.
    first.reset();
    // Both instances are gone before new ones are built, so only what is in Redis can carry the
    // session across.
    second.reset();
    first = std::make_unique<LocalService> (config());
    second = std::make_unique<LocalService> (config());
    const auto table = first->client ("127.0.0.1")
                           .withHeaders ({studioKeyHeader(), "X-Session-Token: " + token})
                           .get (session);
    ASSERT_EQ (table.status, 200) << table.body;
    EXPECT_TRUE (table.json()["listeners"][listenerId].value ("hasAnswer", false)) << table.body;
    // A different address with the studio key but no session token is refused, which shows that
    // the holder survived the restart.
    EXPECT_EQ (second->client ("127.0.0.9").withHeaders ({studioKeyHeader()}).get (session).error(),
               "session_in_use");
    EXPECT_EQ (second->client ("127.0.0.3").get (listenerPath + "/state", {"X-Listener-Key: " + key}).status,
               200);
}

TEST_F (SeveralInstances, WhileRedisIsDownRequestsAreRefusedInTheUsualWordsAndServedAgainOnceItIsBack)
{
    const auto plugin = first->client ("127.0.0.1").withHeaders ({studioKeyHeader()});
    const auto page = second->client ("127.0.0.3");
    const std::string session = "/session/" + std::string (studioA);
    ASSERT_EQ (plugin.get (session).status, 200);

    // Redis stops while both instances keep running.
    redis.kill();
    for (int i = 0; i < 3; ++i)
    {
        const auto poll = plugin.get (session);
        // The same error code is returned on both routes, with 403 for the plug-in's poll and 503
        // for a listener's join.
        EXPECT_EQ (poll.status, 403) << "the plug-in backs off on this refusal";
        EXPECT_EQ (poll.error(), "service_temporarily_unavailable");
        const auto join = page.post (joinPath (studioA), "");
        EXPECT_EQ (join.status, 503);
        EXPECT_EQ (join.error(), "service_temporarily_unavailable");
    }
    EXPECT_EQ (plugin.get ("/version").status, 200) << "what needs no store is still served";

    redis.start();
    // Polls every 100 ms for up to 10 s, about 100 attempts, while the instances reconnect to
    // Redis.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    while (plugin.get (session).status != 200 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    // Checked again after the loop, so a timeout fails here rather than passing silently.
    EXPECT_EQ (plugin.get (session).status, 200);
    EXPECT_EQ (page.post (joinPath (studioA), "").status, 200);
}

// Each instance accepts the same report and gives it its own reference. After first is destroyed,
// an archive reading Redis directly must still find both references.
TEST_F (SeveralInstances, ADiagnosticReportIsFoundByItsReferenceWhicheverInstanceTookIt)
{
    const std::string report = R"({"reportCode":"DIAG-20261213-K7QX","logTail":"line one"})";
    const auto viaFirst = first->client().post ("/support/diagnostic", report).json().value ("reference", "");
    const auto viaSecond =
        second->client().post ("/support/diagnostic", report).json().value ("reference", "");
    ASSERT_FALSE (viaFirst.empty());
    ASSERT_NE (viaFirst, viaSecond);
    first.reset(); // the instance that took the first report is gone

    RedisReportArchive reports (redis.client(), 1 << 20);
    for (const auto& reference : {viaFirst, viaSecond})
    {
        const auto found = reports.find (reference);
        ASSERT_TRUE (found.has_value()) << reference;
        // The stored entry is JSON carrying the reference and the parsed report body.
        const auto entry = Json::parse (*found);
        EXPECT_EQ (entry["reference"], reference);
        EXPECT_EQ (entry["report"], Json::parse (report));
    }
    // An unknown reference yields an empty optional rather than an error.
    EXPECT_FALSE (reports.find ("R-20261213-NOTTHERE").has_value());
}
