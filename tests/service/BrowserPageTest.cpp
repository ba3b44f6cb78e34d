// The listener page in headless Chromium and Firefox against the real service, inside a network namespace:
// it joins, polls, answers an offer in stereo, follows the session's states, joins again when dropped and
// leaves when its tab closes. The test plays the plug-in over HTTPS.

#include "HeadlessBrowser.h"
#include "Ids.h"
#include "ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <thread>

using namespace orvane::service;
using namespace orvane::service::testing;
using namespace std::chrono_literals;

namespace
{
/** An offer of the plug-in's shape that browsers accept; nobody answers its ICE checks, so the page stays
    connecting, which is all these tests need. */
std::string unreachableOffer()
{
    return "v=0\r\n"
           "o=- 3977265463 2 IN IP4 127.0.0.1\r\n"
           "s=-\r\n"
           "t=0 0\r\n"
           "a=group:BUNDLE 0\r\n"
           "a=msid-semantic:WMS *\r\n"
           "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
           "c=IN IP4 0.0.0.0\r\n"
           "a=ice-ufrag:Qx7d\r\n"
           "a=ice-pwd:7pD8sU2mXr5kLq9wZt3vBn4c\r\n"
           "a=ice-options:trickle\r\n"
           "a=fingerprint:sha-256 "
           "3F:1A:5C:77:90:0B:DE:12:34:56:78:9A:BC:DE:F0:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:"
           "01\r\n"
           "a=setup:actpass\r\n"
           "a=mid:0\r\n"
           "a=sendonly\r\n"
           "a=rtcp-mux\r\n"
           "a=rtpmap:111 opus/48000/2\r\n"
           "a=fmtp:111 minptime=20;useinbandfec=1\r\n"
           "a=ssrc:1 cname:orvane\r\n"
           "a=ssrc:1 msid:stream audio\r\n";
}

class ListenerPageFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (insideTestNetwork()) << "browser tests run only inside scripts/netns-run.sh";
    }

    std::string pageUrl() const
    {
        return "https://127.0.0.1:" + std::to_string (service.server->port()) + "/listen/" + studioA +
               "?debug";
    }

    /** Waits for the page to log a message containing the text; fails with the page's console when it does
        not come. Returns the message. */
    std::string expectConsole (HeadlessBrowser& browser, const std::string& text, std::size_t from = 0,
                               std::chrono::milliseconds timeout = 15s)
    {
        auto message = browser.waitForConsole (text, timeout, from);
        if (! message)
        {
            ADD_FAILURE() << "the page did not log \"" << text << "\"; its console:\n"
                          << browser.transcript();
            return {};
        }
        return *message;
    }

    /** The listener id of the page's next "joined as <id>" message. */
    std::string expectJoin (HeadlessBrowser& browser, std::size_t from = 0)
    {
        const auto message = expectConsole (browser, "joined as ", from);
        const auto at = message.find ("joined as ");
        const std::string id = at == std::string::npos ? std::string() : message.substr (at + 10);
        EXPECT_TRUE (isValidListenerId (id)) << message;
        return id;
    }

    Json table() { return plugin.get ("/session/" + std::string (studioA)).json(); }

    /** Polls the listener table until the predicate holds. */
    template <typename Predicate>
    bool waitForTable (Predicate predicate, std::chrono::milliseconds timeout = 15s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (predicate (table()))
                return true;
            std::this_thread::sleep_for (200ms);
        }
        return false;
    }

    TempFolder data;
    LocalService service{testConfig (data.path())};
    HttpsClient plugin = service.client ("127.0.0.1").withHeaders ({studioKeyHeader()});
    HeadlessBrowser::Options browserOptions{HeadlessBrowser::Kind::Chromium, TestCertificates::get().caFile,
                                            TestCertificates::get().certFile};
};

/** The tests that hold for every browser the page supports. */
class ListenerPage : public ListenerPageFixture, public ::testing::WithParamInterface<HeadlessBrowser::Kind>
{
protected:
    ListenerPage() { browserOptions.kind = GetParam(); }
};

/** Closing a tab from the test needs Chromium's DevTools endpoint. */
class ListenerPageInChromium : public ListenerPageFixture
{
};
} // namespace

TEST_P (ListenerPage, FollowsTheSessionAndAnswersInStereo)
{
    HeadlessBrowser browser (pageUrl(), browserOptions);
    const std::string listenerId = expectJoin (browser);
    ASSERT_FALSE (listenerId.empty());
    expectConsole (browser, "state waiting");
    EXPECT_EQ (service.server->api().sessions().listenerCount(), 1u);

    // The plug-in starts streaming: the page connects and waits for its offer.
    const auto token =
        plugin.post ("/session/control-token", Json{{"studioId", studioA}}.dump()).json()["token"];
    const std::string tokenHeader = "X-Session-Token: " + token.get<std::string>();
    expectConsole (browser, "state connecting");
    ASSERT_TRUE (table()["listeners"].contains (listenerId));

    const auto offered =
        plugin.post ("/session/" + std::string (studioA) + "/listener/" + listenerId + "/offer",
                     Json{{"offer", unreachableOffer()},
                          {"iceCandidates", {"a=candidate:1 1 udp 2122260223 10.200.0.2 9 typ host"}},
                          {"bufferMs", 200}}
                         .dump());
    ASSERT_EQ (offered.status, 200) << offered.body;
    ASSERT_TRUE (
        waitForTable ([&] (const Json& t) { return t["listeners"][listenerId]["hasAnswer"] == true; }))
        << browser.transcript();
    EXPECT_EQ (table()["listeners"][listenerId]["listening"], false) << "not connected, so not listening";

    const auto answer =
        plugin.get ("/session/" + std::string (studioA) + "/listener/" + listenerId + "/answer").json();
    const std::string sdp = answer.value ("answer", "");
    const auto fmtpAt = sdp.find ("a=fmtp:111 ");
    ASSERT_NE (fmtpAt, std::string::npos) << sdp;
    const std::string fmtp = sdp.substr (fmtpAt, sdp.find ("\r\n", fmtpAt) - fmtpAt);
    EXPECT_NE (fmtp.find ("stereo=1"), std::string::npos) << fmtp;
    EXPECT_NE (sdp.find ("a=setup:active"), std::string::npos) << sdp;
    ASSERT_TRUE (answer["candidates"].is_array());
    ASSERT_FALSE (answer["candidates"].empty()) << "the page sends the candidates it gathered";
    bool vethCandidate = false;
    for (const auto& candidate : answer["candidates"])
        vethCandidate =
            vethCandidate || candidate.get<std::string>().find (" 10.200.0.") != std::string::npos;
    EXPECT_TRUE (vethCandidate) << answer.dump();

    // Standby and its end.
    auto mark = browser.messageCount();
    plugin.post ("/session/" + std::string (studioA) + "/pause", "", {tokenHeader});
    expectConsole (browser, "state paused", mark);
    mark = browser.messageCount();
    plugin.post ("/session/" + std::string (studioA) + "/resume", "", {tokenHeader});
    expectConsole (browser, "state connecting", mark);

    // The plug-in gives up on the listener: the page joins again under a new id.
    mark = browser.messageCount();
    ASSERT_EQ (plugin.del ("/session/" + std::string (studioA) + "/listener/" + listenerId).status, 200);
    const std::string rejoined = expectJoin (browser, mark);
    EXPECT_NE (rejoined, listenerId);
    EXPECT_TRUE (waitForTable ([&] (const Json& t) { return t["listeners"].contains (rejoined); }));

    // The session ends.
    mark = browser.messageCount();
    ASSERT_EQ (plugin.del ("/session/" + std::string (studioA), {tokenHeader}).status, 200);
    expectConsole (browser, "state ended", mark);
}

TEST_F (ListenerPageInChromium, LeavesWhenItsTabIsClosed)
{
    HeadlessBrowser browser (pageUrl(), browserOptions);
    const std::string joined = expectJoin (browser);
    ASSERT_FALSE (joined.empty());
    ASSERT_TRUE (waitForTable ([&] (const Json& t) { return t["listeners"].contains (joined); }));
    ASSERT_TRUE (browser.closePage());
    EXPECT_TRUE (waitForTable ([&] (const Json& t) { return t["listeners"].empty(); }, 5s))
        << "the listener is removed at once, not after the 30 s expiry";
}

TEST_P (ListenerPage, OffersAClickToListenButtonWhenAutoplayIsBlocked)
{
    browserOptions.allowAutoplay = false;
    HeadlessBrowser browser (pageUrl(), browserOptions);
    const std::string joined = expectJoin (browser);
    ASSERT_FALSE (joined.empty());
    plugin.post ("/session/control-token", Json{{"studioId", studioA}}.dump());
    plugin.post (
        "/session/" + std::string (studioA) + "/listener/" + joined + "/offer",
        Json{{"offer", unreachableOffer()}, {"iceCandidates", Json::array()}, {"bufferMs", 0}}.dump());
    expectConsole (browser, "state blocked");
}

INSTANTIATE_TEST_SUITE_P (Browsers, ListenerPage,
                          ::testing::Values (HeadlessBrowser::Kind::Chromium, HeadlessBrowser::Kind::Firefox),
                          [] (const auto& info) { return std::string (HeadlessBrowser::name (info.param)); });
