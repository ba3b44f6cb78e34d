// A listener on a lossy network: an nftables rule drops a share of the UDP datagrams delivered inside the
// test's namespace at random (every ICE check, DTLS record, RTP and RTCP packet, in both directions), first
// 5 %, then 20 %. Browsers ride such loss out; so must the plug-in: the listener is never given up or counted
// again, the connection beep sounds once, and the page keeps playing (its concealment aside) without ever
// joining again.

#include "ProductHarness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;
using namespace orvane::service::testing;

namespace
{
/** How long each loss rate runs. ORVANE_FAULTS_LOSS_SECONDS overrides it for longer runs by hand. */
std::chrono::seconds lossDuration()
{
    if (const char* text = std::getenv ("ORVANE_FAULTS_LOSS_SECONDS");
        text != nullptr && std::atoi (text) > 0)
        return std::chrono::seconds (std::atoi (text));
    return 120s;
}
} // namespace

TEST (LossyNetwork, AListenerRidesOutRandomLossOfFiveAndTwentyPercent)
{
    ASSERT_TRUE (insideTestNetwork()) << "fault tests run only inside scripts/netns-run.sh";
    TempFolder folder;
    ListeningService service (folder.path());
    Coturn coturn (folder.path(), service.secret);
    Host host (folder.path(), service.baseUrl(), {"--beep"});
    const auto diagnostics = [&] { return transcripts (host, service); };

    ASSERT_TRUE (host.waitForStatus ("status: Waiting for listeners | listeners: 0 / 8", startTimeout))
        << diagnostics();
    auto page = openListener (host.listenLink);
    ASSERT_TRUE (waitForTones (*page, listenerTimeout)) << "page console:\n"
                                                        << page->transcript() << diagnostics();
    ASSERT_TRUE (host.waitForStatus ("status: Live | listeners: 1 / 8", startTimeout)) << diagnostics();

    NftTable loss (folder.path(), "orvane_faults");
    for (const int percent : {5, 20})
    {
        loss.load (randomLossRules (percent));
        const auto from = page->messageCount();
        const auto before = readPage (*page, 0);
        std::this_thread::sleep_for (lossDuration());
        const auto heard = readPage (*page, from);
        const long dropped = loss.counted ("\"lost\"");
        const long delivered = loss.counted ("\"delivered\"");

        std::cout << "[ figures  ] " << percent << " % loss for " << lossDuration().count()
                  << " s: datagrams dropped " << dropped << ", delivered " << delivered << "; page packets "
                  << heard.packets - std::max (before.packets, 0L) << ", lost "
                  << heard.lost - std::max (before.lost, 0L) << "; readings hearing the tones "
                  << heard.hearingTones << " / " << heard.readings << std::endl;

        EXPECT_GT (dropped, 0) << "the rule dropped nothing";
        EXPECT_GE (heard.readings, lossDuration().count() * 3 / 4) << "the page stopped reporting";
        EXPECT_GE (heard.hearingTones, heard.readings * 9 / 10)
            << percent << " % loss: the page stopped playing\n"
            << page->transcript();
        // At 20 % the browser's own ICE may call the connection disconnected for a moment, when five of its
        // checks in a row go unanswered (a third of them do, either way), as it would with any peer; the page
        // plays on and must not give the connection up.
        std::vector<std::string> changes;
        for (const auto& event : heard.connectionEvents)
            if (percent <= 5 || (event.find ("connection disconnected") == std::string::npos &&
                                 event.find ("connection connected") == std::string::npos))
                changes.push_back (event);
        EXPECT_TRUE (changes.empty()) << percent << " % loss: the page's connection changed:\n"
                                      << testing::PrintToString (heard.connectionEvents);
        if (changes.size() < heard.connectionEvents.size())
            std::cout << "[ figures  ] " << percent << " % loss: the browser's own connection state changed "
                      << heard.connectionEvents.size() << " times" << std::endl;
        EXPECT_GT (heard.packets, before.packets);
    }
    loss.load (randomLossRules (0));

    EXPECT_EQ (host.countLines ("state=Disconnected"), 0) << diagnostics();
    EXPECT_EQ (host.countLines ("state=Failed"), 0) << diagnostics();
    EXPECT_EQ (host.countLines ("removeListener"), 0) << diagnostics();
    EXPECT_EQ (host.countLines ("connected, reconnectBeepEnabled=true"), 1) << "one connection, one beep";
    EXPECT_EQ (host.countLines ("status: Waiting for listeners"), 1) << "the session never looked empty";
    EXPECT_EQ (host.countLines ("status: Live | listeners: 1 / 8"), 1) << diagnostics();
}
