// The scaled-out listening service end to end, as scripts/cluster.sh runs it: Redis, three instances of the
// service over it and nginx in front of them (TLS at nginx, round robin), with coturn, the headless host
// streaming the demo signal through nginx and headless Chromium listening. Inside the test's own network
// namespace (scripts/netns-run.sh), like the other end-to-end tests.

#include "ProductHarness.h"
#include "RedisTestServer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>
#include <unistd.h>

using namespace e2e;
using namespace orvane::service::testing;
using testsupport::ChildProcess;
using testsupport::readFile;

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
        process = std::make_unique<ChildProcess> (
            serviceCommand ("127.0.0.1", port, secretFile, folder / "service-data",
                            {"--store", store, "--trusted-proxy", "127.0.0.1"}));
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

    auto firstPage = openListener (host.listenLink);
    ASSERT_TRUE (waitForTones (*firstPage, listenerTimeout)) << firstPage->transcript() << diagnostics();
    ASSERT_TRUE (host.waitForStatus ("status: Live | listeners: 1 / 8", startTimeout)) << diagnostics();

    // kill -9 of the instance that served the latest poll: the listener keeps hearing, the next polls go to
    // the others, and a second listener joins.
    const int victim = nginx.instanceOfLastPoll (host.studioId);
    ASSERT_NE (instances.count (victim), 0u) << "no poll seen in nginx's log";
    instances[victim]->killHard();
    const auto pollsBefore = nginx.polls (host.studioId);
    auto secondPage = openListener (host.listenLink);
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
