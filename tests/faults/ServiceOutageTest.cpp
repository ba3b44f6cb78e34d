// The listening service goes away while listeners hear the stream. Media never passes through it, so the
// listeners keep hearing; the plug-in says "No connection to Orvane" after three failed polls and goes back
// to "Live" by itself when the service returns. A service that returns with its memory lost knows neither the
// session nor its listeners: the plug-in carries on with its session, and the pages, dropped by the service,
// join again and hear the stream once more.

#include "ProductHarness.h"

#include <gtest/gtest.h>

#include <iostream>
#include <thread>

using namespace e2e;
using namespace orvane::service::testing;

namespace
{
/** The share of the page's readings since fromMessage that heard the tones, waiting until it has at least
    `readings` of them. */
double shareHearing (HeadlessBrowser& page, std::size_t fromMessage, int readings,
                     std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int seen = 0, hearing = 0;
    std::size_t next = fromMessage;
    while (seen < readings && std::chrono::steady_clock::now() < deadline)
    {
        while (next < page.messageCount())
            if (auto message = page.waitForConsole ("", 0ms, next++);
                message && message->find ("audio left=") != std::string::npos)
            {
                ++seen;
                hearing += pageHearsTones (*message) ? 1 : 0;
            }
        std::this_thread::sleep_for (100ms);
    }
    return seen == 0 ? 0.0 : static_cast<double> (hearing) / seen;
}

constexpr auto threeFailedPolls = 3 * 6s; // poll time-out 5 s, interval 1 s
} // namespace

TEST (ServiceOutage, ListenersKeepHearingAndThePlugInRecoversWhenTheServiceReturns)
{
    ASSERT_TRUE (insideTestNetwork()) << "fault tests run only inside scripts/netns-run.sh";
    TempFolder folder;
    ListeningService service (folder.path());
    Coturn coturn (folder.path(), service.secret);
    Host host (folder.path(), service.baseUrl());
    const auto diagnostics = [&]
    { return "--- host ---\n" + host.output() + "\n--- service ---\n" + service.log(); };

    ASSERT_TRUE (host.waitForStatus ("status: Waiting for listeners | listeners: 0 / 8", startTimeout))
        << diagnostics();
    auto page = openListener (host.listenLink);
    ASSERT_TRUE (waitForTones (*page, listenerTimeout)) << "page console:\n"
                                                        << page->transcript() << diagnostics();
    ASSERT_TRUE (host.waitForExactStatus ("status: Live | listeners: 1 / 8", startTimeout)) << diagnostics();

    // Killed: the listener hears on, the plug-in notices after three failed polls.
    service.kill();
    auto from = page->messageCount();
    EXPECT_TRUE (host.waitForStatus ("connection to the service lost", threeFailedPolls + 10s))
        << diagnostics();
    EXPECT_GE (shareHearing (*page, from, 15, 30s), 0.9) << "page console:\n" << page->transcript();
    EXPECT_EQ (host.countLines ("removeListener"), 0) << diagnostics();

    // Back with its memory: Live again without anyone doing anything.
    service.restart (true);
    EXPECT_TRUE (host.waitForExactStatus ("status: Live | listeners: 1 / 8", startTimeout)) << diagnostics();
    from = page->messageCount();
    EXPECT_GE (shareHearing (*page, from, 5, 15s), 0.9) << "page console:\n" << page->transcript();
    ASSERT_FALSE (HasFailure());

    // Back without its memory: the page is told it is unknown and joins again; the plug-in, whose session the
    // service no longer knows, takes it up again and serves the new listener.
    service.kill();
    service.restart (false);
    from = page->messageCount();
    EXPECT_TRUE (page->waitForConsole ("joined as", listenerTimeout, from)) << "page console:\n"
                                                                            << page->transcript();
    EXPECT_TRUE (waitForTones (*page, listenerTimeout, from)) << "page console:\n"
                                                              << page->transcript() << diagnostics();
    EXPECT_TRUE (host.waitForExactStatus ("status: Live | listeners: 1 / 8", listenerTimeout))
        << diagnostics();
    std::cout << "[ host     ] status lines:\n";
    for (std::size_t line = 0; auto found = host.child().waitForLine ("status: ", 0ms, line, &line); ++line)
        std::cout << "             " << *found << "\n";
    std::cout << std::flush;
}
