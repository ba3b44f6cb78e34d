// The whole product on one machine, as a newcomer runs it: coturn, the listening service binary, the headless
// host streaming the demo signal (440 Hz left, 880 Hz right) through the real processor, and headless
// Chromium on the listen link the host prints. Everything runs inside the test's own network namespace
// (scripts/netns-run.sh), once with every path open and once with direct traffic between the machine's
// addresses blocked, so that the sound can only arrive through the TURN relay.

#include "HeadlessBrowser.h"
#include "ServiceTestSupport.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using testsupport::ChildProcess;
using testsupport::readFile;
using namespace orvane::service;
using namespace orvane::service::testing;
using namespace std::chrono_literals;

namespace
{
constexpr int turnPort = 3478;

/** Generous limits: the CI runs these beside other browser tests on two cores under the sanitizers. */
constexpr auto startTimeout = 20s;
constexpr auto listenerTimeout = 40s;
constexpr auto pageQuietLimit = 20s; // the page logs its state as soon as it runs

bool acceptsConnections (const char* host, int port)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons (static_cast<std::uint16_t> (port));
    ::inet_pton (AF_INET, host, &address.sin_addr);
    const bool connected = ::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof address) == 0;
    ::close (fd);
    return connected;
}

/** coturn on an address of the loopback interface that no ICE agent takes as a host address of its own, so
    that the relay-only test can tell relayed traffic from direct traffic by address alone. */
constexpr const char* turnAddress = "127.0.0.2";

/** coturn checking the service's TURN REST credentials with the shared secret, relaying from turnAddress. */
class Coturn
{
public:
    Coturn (const std::filesystem::path& folder, const std::string& secret)
    {
        const auto config = folder / "turnserver.conf";
        std::ofstream (config) << "listening-ip=" << turnAddress << "\n"
                               << "relay-ip=" << turnAddress << "\n"
                               << "listening-port=" << turnPort << "\n"
                               << "use-auth-secret\n"
                               << "static-auth-secret=" << secret << "\n"
                               << "realm=orvane.test\n"
                               << "allow-loopback-peers\n"
                               << "no-cli\nno-tls\nno-dtls\nfingerprint\nsimple-log\nlog-file=stdout\n"
                               << "pidfile=" << (folder / "turnserver.pid").string() << "\n";
        process = std::make_unique<ChildProcess> (
            std::vector<std::string>{"/usr/bin/turnserver", "-c", config.string()});
        const auto deadline = std::chrono::steady_clock::now() + startTimeout;
        while (! acceptsConnections (turnAddress, turnPort))
        {
            if (std::chrono::steady_clock::now() > deadline || process->waitForExit (0ms))
                throw std::runtime_error ("coturn did not start:\n" + process->output());
            std::this_thread::sleep_for (20ms);
        }
    }

    std::string log() { return process->output(); }

private:
    std::unique_ptr<ChildProcess> process;
};

/** The listening service binary on a port of the system's choice, handing out coturn with credentials. */
class ListeningService
{
public:
    ListeningService (const std::filesystem::path& folder, const std::filesystem::path& secretFile)
    {
        const auto& certificates = TestCertificates::get();
        const std::string turnUrl = "turn:" + std::string (turnAddress) + ":" + std::to_string (turnPort);
        process = std::make_unique<ChildProcess> (std::vector<std::string>{
            ORVANE_SERVICE_BINARY, "--address", "127.0.0.1", "--port", "0", "--cert",
            certificates.certFile.string(), "--key", certificates.keyFile.string(), "--turn-url", turnUrl,
            "--turn-url", turnUrl + "?transport=tcp", "--turn-secret-file", secretFile.string(), "--data-dir",
            (folder / "service-data").string()});
        port = announcedPort (*process, startTimeout);
    }

    std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string (port); }
    HttpsClient client() const
    {
        return HttpsClient (baseUrl(), TestCertificates::get().caFile, "127.0.0.1");
    }
    std::string log() { return process->output(); }

private:
    std::unique_ptr<ChildProcess> process;
    int port = 0;
};

/** orvane-headless-host streaming the demo signal, with a home folder of its own (its studio id, streaming
    lock and log), trusting the test authority instead of the system's store. */
class Host
{
public:
    /** plantedStudioId: a studio id put in the host's settings before it starts, as a stranger who copied
        it from a listen link would; the host makes a key of its own for it. */
    Host (const std::filesystem::path& folder, const std::string& serviceUrl,
          const std::string& homeName = "host-home", const std::string& plantedStudioId = {})
        : home (folder / homeName)
    {
        std::filesystem::create_directories (home / ".config" / "OrvanePelko");
        if (! plantedStudioId.empty())
            std::ofstream (home / ".config" / "OrvanePelko" / "studio_id.txt") << plantedStudioId << "\n";
        process = std::make_unique<ChildProcess> (
            std::vector<std::string>{ORVANE_HEADLESS_HOST_BINARY, "--service-url", serviceUrl, "--ca-file",
                                     TestCertificates::get().caFile.string(), "--stun-host",
                                     "stun.orvane.invalid", "--plain-status", "--verbose"},
            std::map<std::string, std::string>{{"HOME", home.string()}});
        if (plantedStudioId.empty())
        {
            const std::string prefix = "Listen link: ";
            const auto line = process->waitForLine (prefix, startTimeout);
            if (! line)
                throw std::runtime_error ("the host printed no listen link:\n" + output());
            listenLink = line->substr (line->find (prefix) + prefix.size());
            studioId = listenLink.substr (listenLink.rfind ('/') + 1);
        }
        else
        {
            // A host whose session is refused prints no listen link; its identity is settled once it says
            // where its studio id came from.
            if (! process->waitForLine ("studioId source:", startTimeout))
                throw std::runtime_error ("the host did not load its studio id:\n" + output());
            studioId = plantedStudioId;
        }
        // The studio's key, which the test needs to read the studio's listener table as the studio does.
        studioKey = readFile (home / ".config" / "OrvanePelko" / "studio_key.txt");
        studioKey.erase (studioKey.find_last_not_of ("\r\n \t") + 1);
    }

    /** Waits for a status line with this text, after the line last found. */
    bool waitForStatus (const std::string& text, std::chrono::milliseconds timeout)
    {
        std::size_t at = 0;
        if (! process->waitForLine (text, timeout, nextLine, &at))
            return false;
        nextLine = at + 1;
        return true;
    }

    /** The host's output and the processor's own log, for failure messages. */
    std::string output()
    {
        return process->output() + "\n--- plug-in log ---\n" +
               readFile (home / ".config" / "OrvanePelko" / "orvane_pelko.log");
    }

    ChildProcess& child() { return *process; }

    std::string listenLink, studioId, studioKey;

private:
    std::filesystem::path home;
    std::unique_ptr<ChildProcess> process;
    std::size_t nextLine = 0;
};

/** Parses the page's debug line "audio left=440Hz/-15.1dB right=880Hz/-15.1dB listening=true ...". */
bool hearsTheTones (const std::string& message)
{
    const auto at = message.find ("audio left=");
    if (at == std::string::npos || message.find ("listening=true") == std::string::npos)
        return false;
    int leftHz = 0, rightHz = 0;
    double leftDb = -100, rightDb = -100;
    if (std::sscanf (message.c_str() + at, "audio left=%dHz/%lfdB right=%dHz/%lfdB", &leftHz, &leftDb,
                     &rightHz, &rightDb) != 4)
        return false;
    return std::abs (leftHz - 440) <= 8 && std::abs (rightHz - 880) <= 8 && leftDb > -30 && rightDb > -30;
}

bool waitForTones (HeadlessBrowser& browser, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t next = 0;
    while (std::chrono::steady_clock::now() < deadline)
    {
        while (next < browser.messageCount())
            if (auto message = browser.waitForConsole ("", 0ms, next++); message && hearsTheTones (*message))
                return true;
        std::this_thread::sleep_for (100ms);
    }
    return false;
}

/** The service's listener table of the session as the plug-in reads it. */
struct Table
{
    int rows = 0;
    int answeredAndListening = 0;
    std::string body;
};

Table readTable (const HttpsClient& client, const std::string& studioId)
{
    Table table;
    const auto reply = client.get ("/session/" + studioId);
    table.body = reply.body;
    const Json listeners = reply.json()["listeners"];
    if (! listeners.is_object())
        return table;
    for (const auto& [id, row] : listeners.items())
    {
        ++table.rows;
        if (row.value ("hasAnswer", false) && row.value ("listening", false))
            ++table.answeredAndListening;
    }
    return table;
}

/** Waits until the table has exactly this many rows, all answered and listening; returns the last reading. */
Table waitForListening (const HttpsClient& client, const std::string& studioId, int listeners,
                        std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Table table;
    while (true)
    {
        table = readTable (client, studioId);
        if ((table.rows == listeners && table.answeredAndListening == listeners) ||
            std::chrono::steady_clock::now() >= deadline)
            return table;
        std::this_thread::sleep_for (250ms);
    }
}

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

    const auto secretFile = folder.path() / "turn-secret";
    const std::string secret = "e2e-turn-secret-4f1c";
    {
        std::ofstream (secretFile) << secret << "\n";
        std::filesystem::permissions (secretFile, std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_write);
    }
    Coturn coturn (folder.path(), secret);
    ListeningService service (folder.path(), secretFile);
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

    const HeadlessBrowser::Options chromium{HeadlessBrowser::Kind::Chromium, TestCertificates::get().caFile,
                                            TestCertificates::get().certFile};
    auto firstPage = HeadlessBrowser::openLoggingPage (host.listenLink + "?debug", chromium, pageQuietLimit);
    auto& first = *firstPage;
    EXPECT_TRUE (waitForTones (first, listenerTimeout)) << "page console:\n"
                                                        << first.transcript() << diagnostics();
    EXPECT_TRUE (host.waitForStatus ("status: Live | listeners: 1 / 8", startTimeout)) << diagnostics();
    auto table = waitForListening (plugin, host.studioId, 1, startTimeout);
    EXPECT_EQ (table.answeredAndListening, 1) << table.body;
    ASSERT_FALSE (HasFailure()) << "page console:\n" << first.transcript() << diagnostics();

    {
        auto secondPage =
            HeadlessBrowser::openLoggingPage (host.listenLink + "?debug", chromium, pageQuietLimit);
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
    const auto secretFile = folder.path() / "turn-secret";
    const std::string secret = "e2e-turn-secret-7a2d";
    {
        std::ofstream (secretFile) << secret << "\n";
        std::filesystem::permissions (secretFile, std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_write);
    }
    Coturn coturn (folder.path(), secret);
    ListeningService service (folder.path(), secretFile);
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
