// The soak run (scripts/soak.sh, not part of the test suite): the whole product for a long stretch with
// several Chromium listeners behind random loss, then a report of what it cost them and the host.
//
//   orvane-soak [seconds=3600] [listeners=8] [loss percent=5]
//
// Runs only inside scripts/netns-run.sh, like the fault tests.

#include "ProductHarness.h"

#include <cstdlib>
#include <iostream>
#include <thread>

using namespace e2e;
using namespace orvane::service::testing;

namespace
{
int argument (int argc, char** argv, int index, int fallback)
{
    return argc > index && std::atoi (argv[index]) > 0 ? std::atoi (argv[index]) : fallback;
}

} // namespace

int main (int argc, char** argv)
{
    const int seconds = argument (argc, argv, 1, 3600);
    const int listenerCount = argument (argc, argv, 2, 8);
    const int lossPercent = argc > 3 ? std::atoi (argv[3]) : 5;
    if (! insideTestNetwork())
    {
        std::cerr << "orvane-soak runs only inside scripts/netns-run.sh (use scripts/soak.sh)\n";
        return 2;
    }

    TempFolder folder;
    // Every page comes from 127.0.0.1 here, so that one address may hold every seat.
    ListeningService service (folder.path(), "127.0.0.1", {"--max-listeners-per-address", "8"});
    Coturn coturn (folder.path(), service.secret);
    Host host (folder.path(), service.baseUrl());
    if (! host.waitForStatus ("status: Waiting for listeners", startTimeout))
    {
        std::cerr << "the host did not start streaming:\n" << host.output();
        return 1;
    }

    std::vector<std::unique_ptr<HeadlessBrowser>> pages;
    for (int i = 0; i < listenerCount; ++i)
    {
        pages.push_back (openListener (host.listenLink));
        if (! waitForTones (*pages.back(), listenerTimeout))
        {
            std::cerr << "listener " << i + 1 << " never heard the stream:\n" << pages.back()->transcript();
            return 1;
        }
        std::cout << "listener " << i + 1 << " hears the stream" << std::endl;
    }
    const auto hostPid = host.child().pid();
    const long memoryAtStart = residentKilobytes (hostPid);
    std::vector<PageReadings> atStart;
    for (auto& page : pages)
        atStart.push_back (readPage (*page));
    const auto startLines = host.child().lineCount();

    NftTable loss (folder.path(), "orvane_soak");
    loss.load (randomLossRules (lossPercent));
    const auto started = std::chrono::steady_clock::now();
    std::cout << "soaking for " << seconds << " s with " << listenerCount << " listeners at " << lossPercent
              << " % loss" << std::endl;
    for (int elapsed = 0; elapsed < seconds; elapsed += 60)
    {
        std::this_thread::sleep_for (std::chrono::seconds (std::min (60, seconds - elapsed)));
        std::cout << "  " << std::min (elapsed + 60, seconds) << " s, host memory "
                  << residentKilobytes (hostPid) << " kB" << std::endl;
    }
    const double soakedSeconds =
        std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
    const long memoryAtEnd = residentKilobytes (hostPid);

    long packets = 0, lost = 0, concealed = 0, samples = 0, missingFrames = 0;
    int pageEvents = 0, quietReadings = 0, readings = 0;
    std::cout << "\nper listener (during the soak):\n";
    for (std::size_t i = 0; i < pages.size(); ++i)
    {
        const auto end = readPage (*pages[i]);
        const long p = end.packets - atStart[i].packets;
        const long l = end.lost - atStart[i].lost;
        const long c = end.concealedSamples - atStart[i].concealedSamples;
        const long s = end.samples - atStart[i].samples;
        // 50 frames a second: whatever neither arrived nor was counted lost was never sent by the host.
        const long missing = std::max (0L, static_cast<long> (soakedSeconds * 50.0) - (p + l));
        const int events =
            static_cast<int> (end.connectionEvents.size() - atStart[i].connectionEvents.size());
        std::cout << "  listener " << i + 1 << ": packets " << p << ", lost " << l << " ("
                  << (p + l > 0 ? 100.0 * l / (p + l) : 0.0) << " %), concealed samples " << c << " of " << s
                  << " (" << (s > 0 ? 100.0 * c / s : 0.0) << " %), connection changes " << events
                  << std::endl;
        packets += p;
        lost += l;
        concealed += c;
        samples += s;
        missingFrames += missing;
        pageEvents += events;
        readings += end.readings - atStart[i].readings;
        quietReadings += (end.readings - end.hearingTones) - (atStart[i].readings - atStart[i].hearingTones);
    }

    int disconnects = 0, failures = 0, removals = 0, connections = 0;
    for (auto line = startLines;
         auto found = host.child().waitForLine ("WebRTC: listener ", 0ms, line, &line); ++line)
    {
        disconnects += found->find ("state=Disconnected") != std::string::npos ? 1 : 0;
        failures += found->find ("state=Failed") != std::string::npos ? 1 : 0;
        removals += found->find ("scheduling remove") != std::string::npos ? 1 : 0;
        connections += found->find ("connected, starting send loop") != std::string::npos ? 1 : 0;
    }

    std::cout << "\nsoak report: " << soakedSeconds << " s, " << listenerCount << " listeners, "
              << lossPercent << " % random UDP loss (" << loss.counted ("\"lost\"")
              << " datagrams dropped of " << loss.counted ("\"lost\"") + loss.counted ("\"delivered\"")
              << ")\n"
              << "  frames the host did not send (expected 50/s minus received and lost): " << missingFrames
              << "\n"
              << "  plug-in: Disconnected " << disconnects << ", Failed " << failures << ", removals "
              << removals << ", new connections " << connections << "\n"
              << "  pages: connection changes " << pageEvents << ", readings without the tones "
              << quietReadings << " of " << readings << "\n"
              << "  browsers: packets received " << packets << ", lost " << lost << " ("
              << (packets + lost > 0 ? 100.0 * lost / (packets + lost) : 0.0) << " %), concealed samples "
              << concealed << " of " << samples << " (" << (samples > 0 ? 100.0 * concealed / samples : 0.0)
              << " %)\n"
              << "  host memory (VmRSS): " << memoryAtStart << " kB at the start, " << memoryAtEnd
              << " kB at the end\n";
    return disconnects + failures + removals + pageEvents == 0 ? 0 : 1;
}
