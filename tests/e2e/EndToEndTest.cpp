// The whole product on one machine, as a newcomer runs it: coturn, the listening service binary, the headless
// host streaming the demo signal (440 Hz left, 880 Hz right) through the real processor, and headless
// Chromium on the listen link the host prints. Everything runs inside the test's own network namespace
// (scripts/netns-run.sh), once with every path open and once with direct traffic between the machine's
// addresses blocked, so that the sound can only arrive through the TURN relay.

#include "ProductHarness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

using namespace e2e;
using namespace orvane::service::testing;

namespace
{
/** Drops every UDP datagram that neither comes from nor goes to coturn's address: every direct ICE path
    between the host and a page, whichever local addresses the two agents use, while the paths through the
    relay stay open. */
class DirectPathsBlocked
{
public:
    explicit DirectPathsBlocked (const std::filesystem::path& folder)
    {
        const auto rules = folder / "relay-only.nft";
        std::ofstream (rules) << "table inet orvane_e2e {\n"
                                 "  chain output {\n"
                                 "    type filter hook output priority 0; policy accept;\n"
                                 "    meta l4proto udp ip saddr != "
                              << turnAddress << " ip daddr != " << turnAddress
                              << " counter drop\n"
                                 "    meta nfproto ipv6 meta l4proto udp counter drop\n"
                                 "  }\n"
                                 "}\n";
        if (std::system (("nft -f '" + rules.string() + "'").c_str()) != 0)
            throw std::runtime_error ("nft could not load the relay-only rules (is nftables installed?)");
    }

    /** Datagrams the IPv4 rule has dropped: the direct checks ICE tried. */
    long droppedDirectPackets() const
    {
        FILE* listing = ::popen ("nft list chain inet orvane_e2e output", "r");
        if (listing == nullptr)
            return -1;
        char line[512];
        long packets = -1;
        while (std::fgets (line, sizeof line, listing) != nullptr)
            if (const char* counter = std::strstr (line, "counter packets ");
                counter != nullptr && std::strstr (line, "ip saddr != ") != nullptr)
                packets = std::atol (counter + std::strlen ("counter packets "));
        ::pclose (listing);
        return packets;
    }
};

enum class Paths
{
    Any,
    RelayOnly,
};

void PrintTo (Paths paths, std::ostream* out)
{
    *out << (paths == Paths::Any ? "any path" : "relay only");
}

class EndToEnd : public ::testing::TestWithParam<Paths>
{
};
} // namespace

TEST_P (EndToEnd, ListenersHearTheDemoAreCountedAndTheSessionEndsOnSigint)
{
    ASSERT_TRUE (insideTestNetwork()) << "end-to-end tests run only inside scripts/netns-run.sh";
    TempFolder folder;
    std::optional<DirectPathsBlocked> blocked;
    if (GetParam() == Paths::RelayOnly)
        blocked.emplace (folder.path());

    ListeningService service (folder.path());
    Coturn coturn (folder.path(), service.secret);
    Host host (folder.path(), service.baseUrl());
    const auto plugin = service.client().withHeaders ({"X-Studio-Key: " + host.studioKey});
    const auto diagnostics = [&]
    {
        return "--- host ---\n" + host.output() + "\n--- service ---\n" + service.log() +
               "\n--- coturn ---\n" + coturn.log();
    };

    ASSERT_EQ (host.listenLink, service.baseUrl() + "/listen/" + host.studioId);
    ASSERT_TRUE (host.waitForStatus ("status: Waiting for listeners | listeners: 0 / 8", startTimeout))
        << diagnostics();

    auto firstPage = openListener (host.listenLink);
    auto& first = *firstPage;
    EXPECT_TRUE (waitForTones (first, listenerTimeout)) << "page console:\n"
                                                        << first.transcript() << diagnostics();
    EXPECT_TRUE (host.waitForStatus ("status: Live | listeners: 1 / 8", startTimeout)) << diagnostics();
    auto table = waitForListening (plugin, host.studioId, 1, startTimeout);
    EXPECT_EQ (table.answeredAndListening, 1) << table.body;
    ASSERT_FALSE (HasFailure()) << "page console:\n" << first.transcript() << diagnostics();

    {
        auto secondPage = openListener (host.listenLink);
        auto& second = *secondPage;
        EXPECT_TRUE (waitForTones (second, listenerTimeout)) << "second page console:\n"
                                                             << second.transcript() << diagnostics();
        EXPECT_TRUE (host.waitForStatus ("status: Live | listeners: 2 / 8", startTimeout)) << diagnostics();
        table = waitForListening (plugin, host.studioId, 2, startTimeout);
        EXPECT_EQ (table.rows, 2) << table.body;
        EXPECT_EQ (table.answeredAndListening, 2) << table.body;

        ASSERT_TRUE (second.closePage());
        EXPECT_TRUE (host.waitForStatus ("status: Live | listeners: 1 / 8", listenerTimeout))
            << diagnostics();
        table = waitForListening (plugin, host.studioId, 1, startTimeout);
        EXPECT_EQ (table.rows, 1) << table.body;
        EXPECT_EQ (table.answeredAndListening, 1) << table.body;
    }
    ASSERT_FALSE (HasFailure());

    if (blocked)
    {
        EXPECT_GT (blocked->droppedDirectPackets(), 0)
            << "no direct check was dropped, so the rule did not cover the paths ICE tried";
    }

    // Ctrl-C: the host ends the session on the service (which tells the open page) and exits cleanly. No
    // table request follows: a plug-in request from this address would take the studio id again.
    const auto pageMessages = first.messageCount();
    host.child().signal (SIGINT);
    EXPECT_EQ (host.child().waitForExit (startTimeout), 0) << diagnostics();
    EXPECT_NE (host.child().output().find ("Stopped."), std::string::npos) << diagnostics();
    EXPECT_NE (service.log().find ("session " + host.studioId.substr (0, 8) + ": ended by 127.0.0.1"),
               std::string::npos)
        << diagnostics();
    EXPECT_TRUE (first.waitForConsole ("state ended", startTimeout, pageMessages)) << "page console:\n"
                                                                                   << first.transcript();
}

INSTANTIATE_TEST_SUITE_P (Paths, EndToEnd, ::testing::Values (Paths::Any, Paths::RelayOnly),
                          [] (const auto& info)
                          { return std::string (info.param == Paths::Any ? "AnyPath" : "RelayOnly"); });

TEST (EndToEndAgainstAStranger, APluginWithOnlyTheListenLinkTakesOverNeitherALiveNorAnEndedSession)
{
    ASSERT_TRUE (insideTestNetwork()) << "end-to-end tests run only inside scripts/netns-run.sh";
    TempFolder folder;
    ListeningService service (folder.path());
    Coturn coturn (folder.path(), service.secret);
    Host studio (folder.path(), service.baseUrl());
    const auto plugin = service.client().withHeaders ({"X-Studio-Key: " + studio.studioKey});
    const auto diagnostics = [&]
    { return "--- studio ---\n" + studio.output() + "\n--- service ---\n" + service.log(); };
    ASSERT_TRUE (studio.waitForStatus ("status: Waiting for listeners | listeners: 0 / 8", startTimeout))
        << diagnostics();

    const HeadlessBrowser::Options chromium{HeadlessBrowser::Kind::Chromium, TestCertificates::get().caFile,
                                            TestCertificates::get().certFile};
    auto pageOwner =
        HeadlessBrowser::openLoggingPage (studio.listenLink + "?debug", chromium, pageQuietLimit);
    auto& page = *pageOwner;
    ASSERT_TRUE (waitForTones (page, listenerTimeout)) << "page console:\n"
                                                       << page.transcript() << diagnostics();
    ASSERT_TRUE (studio.waitForStatus ("status: Live | listeners: 1 / 8", startTimeout)) << diagnostics();

    // A second plug-in, on the same machine and address, that has the studio id from the listen link.
    {
        Host stranger (folder.path(), service.baseUrl(), "stranger-home", studio.studioId);
        ASSERT_NE (stranger.studioKey, studio.studioKey);
        EXPECT_TRUE (stranger.waitForStatus ("Another machine is streaming.", startTimeout))
            << stranger.output();
        stranger.child().signal (SIGINT);
        EXPECT_EQ (stranger.child().waitForExit (startTimeout), 0) << stranger.output();
    }
    // The studio's stream and its listener are as they were.
    const auto messagesBefore = page.messageCount();
    EXPECT_TRUE (waitForTones (page, listenerTimeout)) << "page console:\n" << page.transcript();
    const auto table = waitForListening (plugin, studio.studioId, 1, startTimeout);
    EXPECT_EQ (table.answeredAndListening, 1) << table.body;
    EXPECT_FALSE (studio.waitForStatus ("Another machine", 1s)) << "the studio itself was never pushed aside";
    EXPECT_FALSE (page.waitForConsole ("joining again", 0ms, messagesBefore)) << page.transcript();

    // The studio stops; the stranger tries the ended session.
    const auto beforeEnd = page.messageCount();
    studio.child().signal (SIGINT);
    ASSERT_EQ (studio.child().waitForExit (startTimeout), 0) << diagnostics();
    ASSERT_TRUE (page.waitForConsole ("state ended", startTimeout, beforeEnd)) << page.transcript();
    const auto afterEnd = page.messageCount();
    {
        Host stranger (folder.path(), service.baseUrl(), "stranger-home", studio.studioId);
        EXPECT_TRUE (stranger.waitForStatus ("Another machine is streaming.", startTimeout))
            << stranger.output();
        // The page never takes the stranger for the studio: it stays ended and hears nothing.
        EXPECT_FALSE (page.waitForConsole ("state live", 5s, afterEnd)) << page.transcript();
        EXPECT_FALSE (page.waitForConsole ("state connecting", 0ms, afterEnd)) << page.transcript();
        stranger.child().signal (SIGINT);
        EXPECT_EQ (stranger.child().waitForExit (startTimeout), 0) << stranger.output();
    }
    EXPECT_EQ (service.client()
                   .withHeaders ({"X-Studio-Key: " + std::string (64, '7')})
                   .get ("/session/" + studio.studioId)
                   .error(),
               "session_in_use")
        << "the studio id is still the studio's";
}
