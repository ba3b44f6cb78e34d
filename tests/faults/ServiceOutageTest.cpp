// The listening service goes away while listeners hear the stream. Media never passes through it, so the
// listeners keep hearing; the plug-in says "No connection to Orvane" after three failed polls and goes back
// to "Live" by itself when the service returns. The service keeps its sessions in memory only: one that
// hung comes back knowing everyone, one that was killed comes back knowing nobody (with its studio keys, or
// with nothing at all). The pages, dropped by it, join again and hear the stream once more; the plug-in
// carries on with its session and serves them.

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

// Polls come every 5 s once the session is a minute old, and one that hangs gives up after 5 s.
constexpr auto threeFailedPolls = 3 * (5s + 5s) + 10s;
} // namespace

TEST (ServiceOutage, ListenersKeepHearingAndThePlugInRecoversWhenTheServiceReturns)
{
    ASSERT_TRUE (insideTestNetwork()) << "fault tests run only inside scripts/netns-run.sh";
    TempFolder folder;
    // Frozen for longer than the listener time-out (three failed polls take 15 to 30 s, longer on a busy
    // machine): thawed, the service must not take the time it did not run as the page's silence.
    ListeningService service (folder.path(), "127.0.0.1");
    Coturn coturn (folder.path(), service.secret);
    Host host (folder.path(), service.baseUrl());
    const auto diagnostics = [&] { return transcripts (host, service); };

    ASSERT_TRUE (host.waitForStatus ("status: Waiting for listeners | listeners: 0 / 8", startTimeout))
        << diagnostics();
    auto page = openListener (host.listenLink);
    ASSERT_TRUE (waitForTones (*page, listenerTimeout)) << "page console:\n"
                                                        << page->transcript() << diagnostics();
    ASSERT_TRUE (host.waitForExactStatus ("status: Live | listeners: 1 / 8", startTimeout)) << diagnostics();

    // Hung, then back with its memory: the same listener hears throughout and the plug-in is Live again.
    service.freeze();
    const auto frozen = std::chrono::steady_clock::now();
    auto from = page->messageCount();
    EXPECT_TRUE (host.waitForStatus ("connection to the service lost", threeFailedPolls)) << diagnostics();
    EXPECT_GE (shareHearing (*page, from, 10, 20s), 0.9) << "page console:\n" << page->transcript();
    std::this_thread::sleep_until (frozen + 45s); // well past the 30 s listener time-out
    service.thaw();
    EXPECT_TRUE (host.waitForExactStatus ("status: Live | listeners: 1 / 8", startTimeout)) << diagnostics();
    EXPECT_EQ (readPage (*page, from).connectionEvents, std::vector<std::string>{}) << page->transcript();
    EXPECT_EQ (host.countLines ("status: Waiting for listeners"), 1) << "the listener was uncounted\n"
                                                                     << diagnostics();
    ASSERT_FALSE (HasFailure());

    // Killed: the listener hears on; the service restarts knowing nobody, the page joins again and hears,
    // and the plug-in serves it without anyone doing anything. Once with the studio keys kept, once without.
    for (const bool keepData : {true, false})
    {
        SCOPED_TRACE (keepData ? "restarted with its data folder" : "restarted with nothing");
        service.kill();
        from = page->messageCount();
        EXPECT_TRUE (host.waitForStatus ("connection to the service lost", threeFailedPolls))
            << diagnostics();
        EXPECT_GE (shareHearing (*page, from, 10, 20s), 0.9) << "page console:\n" << page->transcript();
        EXPECT_EQ (host.countLines ("removeListener"), keepData ? 0 : 1) << diagnostics();

        service.restart (keepData);
        from = page->messageCount();
        const auto restarted = std::chrono::steady_clock::now();
        // The page hears the old connection until its next poll (backing off while the service was away)
        // learns that the service no longer knows it; then it joins again.
        ASSERT_TRUE (page->waitForConsole ("joined as", listenerTimeout + 20s, from)) << "page console:\n"
                                                                                      << page->transcript();
        const auto rejoined = page->messageCount();
        EXPECT_TRUE (waitForTones (*page, listenerTimeout, rejoined)) << "page console:\n"
                                                                      << page->transcript() << diagnostics();
        const auto heard = readPage (*page, from);
        std::cout << "[ figures  ] " << (keepData ? "with" : "without")
                  << " its data: the page joined again and "
                  << "heard the stream "
                  << std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() -
                                                                            restarted)
                         .count()
                  << " ms after the service restarted; readings without the tones meanwhile: "
                  << heard.readings - heard.hearingTones << " of " << heard.readings << std::endl;
        EXPECT_TRUE (host.waitForExactStatus ("status: Live | listeners: 1 / 8", listenerTimeout))
            << diagnostics();
        ASSERT_FALSE (HasFailure());
    }

    std::cout << "[ host     ] status lines:\n";
    for (std::size_t line = 0; auto found = host.child().waitForLine ("status: ", 0ms, line, &line); ++line)
        std::cout << "             " << *found << "\n";
    std::cout << std::flush;
}
