// The whole product on one machine, as a newcomer runs it: coturn, the listening service binary, the headless
// host streaming the demo signal (440 Hz left, 880 Hz right) through the real processor, and headless
// Chromium on the listen link the host prints. Everything runs inside the test's own network namespace
// (scripts/netns-run.sh), once with every path open and once with direct traffic between the machine's
// addresses blocked, so that the sound can only arrive through the TURN relay.

#include "HeadlessBrowser.h"
#include "RedisTestServer.h"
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
    Host (const std::filesystem::path& folder, const std::string& serviceUrl) : home (folder / "host-home")
    {
        std::filesystem::create_directories (home);
        process = std::make_unique<ChildProcess> (
            std::vector<std::string>{ORVANE_HEADLESS_HOST_BINARY, "--service-url", serviceUrl, "--ca-file",
                                     TestCertificates::get().caFile.string(), "--stun-host",
                                     "stun.orvane.invalid", "--plain-status", "--verbose"},
            std::map<std::string, std::string>{{"HOME", home.string()}});
        const std::string prefix = "Listen link: ";
        const auto line = process->waitForLine (prefix, startTimeout);
        if (! line)
            throw std::runtime_error ("the host printed no listen link:\n" + output());
        listenLink = line->substr (line->find (prefix) + prefix.size());
        studioId = listenLink.substr (listenLink.rfind ('/') + 1);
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

/** Waits for a debug line of the page that hears both tones, among the lines from index from on. */
bool waitForTones (HeadlessBrowser& browser, std::chrono::milliseconds timeout, std::size_t from = 0)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t next = from;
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

//==============================================================================================================
// The scaled-out service: Redis, three instances and nginx in front, as scripts/cluster.sh runs them.

namespace
{
/** One instance of the service on a fixed port over the shared Redis, believing nginx's X-Forwarded-For. */
class Instance
{
public:
    Instance (const std::filesystem::path& folder, const std::filesystem::path& secretFile,
              const std::string& store, int portToUse)
        : port (portToUse)
    {
        const auto& certificates = TestCertificates::get();
        const std::string turnUrl = "turn:" + std::string (turnAddress) + ":" + std::to_string (turnPort);
        process = std::make_unique<ChildProcess> (std::vector<std::string>{ORVANE_SERVICE_BINARY,
                                                                           "--address",
                                                                           "127.0.0.1",
                                                                           "--port",
                                                                           std::to_string (port),
                                                                           "--cert",
                                                                           certificates.certFile.string(),
                                                                           "--key",
                                                                           certificates.keyFile.string(),
                                                                           "--turn-url",
                                                                           turnUrl,
                                                                           "--turn-url",
                                                                           turnUrl + "?transport=tcp",
                                                                           "--turn-secret-file",
                                                                           secretFile.string(),
                                                                           "--data-dir",
                                                                           (folder / "service-data").string(),
                                                                           "--store",
                                                                           store,
                                                                           "--trusted-proxy",
                                                                           "127.0.0.1"});
        announcedPort (*process, startTimeout);
    }

    void killHard()
    {
        process->signal (SIGKILL);
        process->waitForExit (startTimeout);
    }

    const int port;
    std::string log() { return process->output(); }

private:
    std::unique_ptr<ChildProcess> process;
};

/** nginx terminating TLS with the test certificate and passing requests round robin to the instances, with
    an access log that names the instance of each request. */
class Balancer
{
public:
    Balancer (const std::filesystem::path& folderToUse, const std::vector<int>& instancePorts)
        : folder (folderToUse / "nginx"), port (testsupport::freeLoopbackPort())
    {
        std::filesystem::create_directories (folder / "tmp");
        const auto& certificates = TestCertificates::get();
        const std::string f = folder.string();
        std::string upstreams;
        for (int instancePort : instancePorts)
            upstreams +=
                "    server 127.0.0.1:" + std::to_string (instancePort) + " max_fails=1 fail_timeout=2s;\n";
        std::ofstream (folder / "nginx.conf")
            << "daemon off;\nmaster_process on;\nworker_processes 1;\n"
            << (::geteuid() == 0 ? "user root;\n" : "") << "pid " << f << "/nginx.pid;\nerror_log " << f
            << "/error.log;\nevents { worker_connections 1024; }\nhttp {\n"
            << "  log_format upstream '$request_method $uri $upstream_addr $status';\n"
            << "  access_log " << f << "/access.log upstream;\n"
            << "  client_body_temp_path " << f << "/tmp;\n  proxy_temp_path " << f << "/tmp;\n"
            << "  fastcgi_temp_path " << f << "/tmp;\n  uwsgi_temp_path " << f << "/tmp;\n"
            << "  scgi_temp_path " << f << "/tmp;\n"
            << "  upstream instances {\n"
            << upstreams << "  }\n"
            << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n"
            << "    ssl_certificate " << certificates.certFile.string() << ";\n"
            << "    ssl_certificate_key " << certificates.keyFile.string() << ";\n"
            << "    location / {\n      proxy_pass https://instances;\n"
            << "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
            << "      proxy_next_upstream error timeout http_502;\n      proxy_connect_timeout 2s;\n"
            << "    }\n  }\n}\n";
        process = std::make_unique<ChildProcess> (std::vector<std::string>{
            "/usr/sbin/nginx", "-p", f, "-e", f + "/error.log", "-c", f + "/nginx.conf"});
        const auto deadline = std::chrono::steady_clock::now() + startTimeout;
        while (! acceptsConnections ("127.0.0.1", port))
        {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error ("nginx did not start:\n" + readFile (folder / "error.log"));
            std::this_thread::sleep_for (20ms);
        }
    }

    std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string (port); }

    /** The port of the instance that served the plug-in's latest poll (GET /session/<id>). */
    int instanceOfLastPoll (const std::string& studioId) const
    {
        std::ifstream log (folder / "access.log");
        std::string line, last;
        while (std::getline (log, line))
            if (line.starts_with ("GET /session/" + studioId + " "))
                last = line;
        const auto colon = last.rfind (':');
        return colon == std::string::npos ? 0 : std::atoi (last.c_str() + colon + 1);
    }

    /** How many polls of the plug-in nginx has passed on so far, and how many of those failed. */
    std::pair<int, int> polls (const std::string& studioId) const
    {
        std::ifstream log (folder / "access.log");
        std::string line;
        int all = 0, failed = 0;
        while (std::getline (log, line))
            if (line.starts_with ("GET /session/" + studioId + " "))
            {
                ++all;
                failed += line.ends_with (" 200") ? 0 : 1;
            }
        return {all, failed};
    }

private:
    std::filesystem::path folder;
    const int port;
    std::unique_ptr<ChildProcess> process;
};
} // namespace

TEST (ClusterEndToEnd, TheSessionSurvivesAKilledInstanceAndARestartOfAllThree)
{
    ASSERT_TRUE (insideTestNetwork()) << "end-to-end tests run only inside scripts/netns-run.sh";
    TempFolder folder;
    const auto secretFile = folder.path() / "turn-secret";
    const std::string secret = "e2e-turn-secret-7a2d";
    std::ofstream (secretFile) << secret << "\n";
    Coturn coturn (folder.path(), secret);
    RedisServer redis;
    const std::vector<int> ports{testsupport::freeLoopbackPort(), testsupport::freeLoopbackPort(),
                                 testsupport::freeLoopbackPort()};
    std::map<int, std::unique_ptr<Instance>> instances;
    for (int port : ports)
        instances[port] = std::make_unique<Instance> (folder.path(), secretFile, redis.url(), port);
    Balancer nginx (folder.path(), ports);

    Host host (folder.path(), nginx.baseUrl());
    const auto diagnostics = [&]
    {
        std::string text = "--- host ---\n" + host.output();
        for (auto& [port, instance] : instances)
            text += "\n--- instance " + std::to_string (port) + " ---\n" + instance->log();
        return text;
    };
    ASSERT_TRUE (host.waitForStatus ("status: Waiting for listeners | listeners: 0 / 8", startTimeout))
        << diagnostics();

    const HeadlessBrowser::Options chromium{HeadlessBrowser::Kind::Chromium, TestCertificates::get().caFile,
                                            TestCertificates::get().certFile};
    auto firstPage = HeadlessBrowser::openLoggingPage (host.listenLink + "?debug", chromium, pageQuietLimit);
    ASSERT_TRUE (waitForTones (*firstPage, listenerTimeout)) << firstPage->transcript() << diagnostics();
    ASSERT_TRUE (host.waitForStatus ("status: Live | listeners: 1 / 8", startTimeout)) << diagnostics();

    // kill -9 of the instance that served the latest poll: the listener keeps hearing, the next polls go to
    // the others, and a second listener joins.
    const int victim = nginx.instanceOfLastPoll (host.studioId);
    ASSERT_NE (instances.count (victim), 0u) << "no poll seen in nginx's log";
    instances[victim]->killHard();
    const auto pollsBefore = nginx.polls (host.studioId);
    auto secondPage = HeadlessBrowser::openLoggingPage (host.listenLink + "?debug", chromium, pageQuietLimit);
    EXPECT_TRUE (waitForTones (*secondPage, listenerTimeout)) << secondPage->transcript() << diagnostics();
    EXPECT_TRUE (host.waitForStatus ("status: Live | listeners: 2 / 8", listenerTimeout)) << diagnostics();
    EXPECT_TRUE (waitForTones (*firstPage, startTimeout, firstPage->messageCount()))
        << "the first listener still hears";
    const auto pollsAfter = nginx.polls (host.studioId);
    EXPECT_GT (pollsAfter.first, pollsBefore.first + 2);
    EXPECT_EQ (pollsAfter.second, pollsBefore.second) << "every poll after the kill succeeded";
    ASSERT_FALSE (HasFailure());

    // Every instance goes and comes back: the session lives in Redis, the plug-in returns to Live by itself
    // (a short "No connection" at most), and the listeners keep hearing.
    for (auto& [port, instance] : instances)
        if (port != victim)
            instance->killHard();
    instances.clear();
    std::this_thread::sleep_for (2s);
    for (int port : ports)
        instances[port] = std::make_unique<Instance> (folder.path(), secretFile, redis.url(), port);
    // Polls may fail for a moment while nginx still counts the instances as down; then they succeed again.
    const auto waitForPolls = [&] (int count)
    {
        const auto start = nginx.polls (host.studioId);
        const auto deadline = std::chrono::steady_clock::now() + listenerTimeout;
        while (nginx.polls (host.studioId).first < start.first + count &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (250ms);
        return std::pair{start, nginx.polls (host.studioId)};
    };
    waitForPolls (3);
    const auto [settled, later] = waitForPolls (3);
    EXPECT_GE (later.first, settled.first + 3) << "the plug-in polls again";
    EXPECT_EQ (later.second, settled.second) << "and its polls succeed";
    // The status line is printed when it changes: whatever it showed meanwhile, it is Live again.
    const auto output = host.child().output();
    const auto lastStatus = output.rfind ("status: ");
    ASSERT_NE (lastStatus, std::string::npos);
    EXPECT_EQ (output.substr (lastStatus, output.find ('\n', lastStatus) - lastStatus),
               "status: Live | listeners: 2 / 8")
        << diagnostics();
    EXPECT_TRUE (waitForTones (*firstPage, startTimeout, firstPage->messageCount()))
        << firstPage->transcript();
    EXPECT_TRUE (waitForTones (*secondPage, startTimeout, secondPage->messageCount()))
        << secondPage->transcript();
}
