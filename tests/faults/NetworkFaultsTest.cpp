// Faults of the network around a session: the TURN server down from the start, a listener's link pulled.

#include "ProductHarness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace e2e;
using namespace orvane::service::testing;

TEST (NetworkFaults, WithTheTurnServerDownDirectPathsStillConnect)
{
    ASSERT_TRUE (insideTestNetwork()) << "fault tests run only inside scripts/netns-run.sh";
    TempFolder folder;
    ListeningService service (folder.path()); // hands out coturn's address, where nothing listens
    ASSERT_FALSE (acceptsConnections (turnAddress, turnPort));
    Host host (folder.path(), service.baseUrl());
    const auto diagnostics = [&] { return transcripts (host, service); };

    ASSERT_TRUE (host.waitForStatus ("status: Waiting for listeners | listeners: 0 / 8", startTimeout))
        << diagnostics();
    auto page = openListener (host.listenLink);
    EXPECT_TRUE (waitForTones (*page, listenerTimeout)) << "page console:\n"
                                                        << page->transcript() << diagnostics();
    EXPECT_TRUE (host.waitForExactStatus ("status: Live | listeners: 1 / 8", startTimeout)) << diagnostics();
}

namespace
{
/** A listener in a network namespace of its own inside the test's, joined to it by a veth pair
    (10.201.0.1 on the test's side, 10.201.0.2 on the listener's), so that its link can be pulled. */
class IsolatedListener
{
public:
    IsolatedListener (const std::filesystem::path& folder, const std::string& listenLink)
    {
        const auto script = folder / "isolated-listener.sh";
        std::ofstream (script)
            << "set -e\n"
               "ip link set lo up\n"
               "for i in $(seq 200); do ip link show pull1 >/dev/null 2>&1 && break; sleep 0.05; done\n"
               "ip addr add 10.201.0.2/24 dev pull1\n"
               "ip link set pull1 up\n"
               "ip route add default via 10.201.0.1\n"
               "exec \"$@\"\n";
        auto options = listenerBrowserOptions();
        options.launcher = {"/usr/bin/unshare", "--net", "--", "/bin/bash", script.string()};
        page = std::make_unique<HeadlessBrowser> (listenLink + "?debug", options);
        waitForOwnNamespace (page->processId());
        run ("ip link add pull0 type veth peer name pull1 netns " + std::to_string (page->processId()));
        run ("ip addr add 10.201.0.1/24 dev pull0");
        run ("ip link set pull0 up");
    }

    /** Pulls the listener's link: nothing goes either way any more. */
    void pullLink() { run ("ip link set pull0 down"); }

    std::unique_ptr<HeadlessBrowser> page;

private:
    /** Until unshare has made the launcher's namespace, a link moved "into" it would stay in ours. */
    static void waitForOwnNamespace (int pid)
    {
        const auto ours = std::filesystem::read_symlink ("/proc/self/ns/net");
        const auto theirs = std::filesystem::path ("/proc") / std::to_string (pid) / "ns" / "net";
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;)
        {
            std::error_code error;
            const auto now = std::filesystem::read_symlink (theirs, error);
            if (! error && now != ours)
                return;
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error ("the isolated listener's namespace did not appear");
            std::this_thread::sleep_for (10ms);
        }
    }

    static void run (const std::string& command)
    {
        if (std::system (command.c_str()) != 0)
            throw std::runtime_error ("failed: " + command);
    }
};
} // namespace

TEST (NetworkFaults, AListenerWhoseLinkIsPulledIsRemovedAndTheOthersHearOnWithoutAGap)
{
    ASSERT_TRUE (insideTestNetwork()) << "fault tests run only inside scripts/netns-run.sh";
    TempFolder folder;
    ListeningService service (folder.path(), "0.0.0.0"); // the isolated listener reaches it on 10.201.0.1
    Coturn coturn (folder.path(), service.secret);
    Host host (folder.path(), service.baseUrl());
    const auto diagnostics = [&] { return transcripts (host, service); };
    ASSERT_TRUE (host.waitForStatus ("status: Waiting for listeners | listeners: 0 / 8", startTimeout))
        << diagnostics();

    auto staying = openListener (host.listenLink);
    ASSERT_TRUE (waitForTones (*staying, listenerTimeout)) << staying->transcript() << diagnostics();
    const auto port = service.baseUrl().substr (service.baseUrl().rfind (':') + 1);
    IsolatedListener leaving (folder.path(), "https://10.201.0.1:" + port + "/listen/" + host.studioId);
    ASSERT_TRUE (waitForTones (*leaving.page, listenerTimeout))
        << leaving.page->transcript() << diagnostics();
    ASSERT_TRUE (host.waitForExactStatus ("status: Live | listeners: 2 / 8", startTimeout)) << diagnostics();

    const auto before = readPage (*staying);
    const auto pulledAt = std::chrono::steady_clock::now();
    leaving.pullLink();
    // Given up after the consent time-out (30 s of silence), then removed; the limit leaves room for the
    // liveness check's period and a busy machine.
    EXPECT_TRUE (host.waitForExactStatus ("status: Live | listeners: 1 / 8", 45s)) << diagnostics();
    const auto removedAfter = std::chrono::steady_clock::now() - pulledAt;
    EXPECT_GE (removedAfter, 25s) << "given up before the browser's own limits";
    EXPECT_EQ (host.countLines ("scheduling remove (state=Failed)"), 1) << diagnostics();

    std::this_thread::sleep_for (5s);
    const auto after = readPage (*staying);
    EXPECT_EQ (after.lost, before.lost) << "the staying listener lost packets";
    EXPECT_GE (
        after.packets - before.packets,
        static_cast<long> (std::chrono::duration_cast<std::chrono::seconds> (removedAfter).count() * 45))
        << "the staying listener's stream paused";
    EXPECT_EQ (after.readings - after.hearingTones, before.readings - before.hearingTones)
        << staying->transcript();
    EXPECT_TRUE (after.connectionEvents.size() == before.connectionEvents.size()) << staying->transcript();
}
