// The service binary as an operator starts it: options, start-up failures, and a clean stop on SIGTERM.

#include "ServiceTestSupport.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

using namespace orvane::service::testing;

namespace
{
using testsupport::ChildProcess;
using namespace std::chrono_literals;

/** The service binary with the given options, its output captured. */
ChildProcess startService (const std::vector<std::string>& options)
{
    // Starts the service binary as a child process with real options and test certificates. It
    // checks that the binary serves /version, stores a diagnostic report, and stops with exit 0 on
    // SIGTERM without logging its TURN secret. It also checks that the binary exits with a set
    // code and message when it cannot start, and that it prints its options. startService puts the
    // binary path before the given options, and waitUntilServing polls /version until the child
    // answers.
    std::vector<std::string> arguments{ORVANE_SERVICE_BINARY};
    arguments.insert (arguments.end(), options.begin(), options.end());
    return ChildProcess (std::move (arguments));
}

// Up to 250 tries 20 ms apart, about 5 s. Returns false if the child never answers.
bool waitUntilServing (const HttpsClient& client)
{
    for (int i = 0; i < 250; ++i)
    {
        if (client.get ("/version").status == 200)
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    return false;
}
} // namespace

TEST (ServiceBinary, ServesWithAConfigFileAndStopsCleanlyOnSigterm)
{
    TempFolder folder;
    const auto& certificates = TestCertificates::get();
    const int port = testsupport::freeLoopbackPort();
    // data-dir is relative, and the diagnostics file is expected under the config file's folder.
    // latest-version feeds /version, and the TURN secret is checked below to be absent from the
    // log.
    std::ofstream (folder.path() / "service.conf") << "port = " << port << "\n"
                                                   << "cert = " << certificates.certFile.string() << "\n"
                                                   << "key = " << certificates.keyFile.string() << "\n"
                                                   << "data-dir = data\n"
                                                   << "turn-url = turn:turn.example.invalid:3478\n"
                                                   << "turn-secret = never-logged-secret\n"
                                                   << "latest-version = 1.2.0\n";
    // --update-message on the command line supplies the /version message alongside the file's
    // options.
    auto process = startService (
        {"--config", (folder.path() / "service.conf").string(), "--update-message", "New build"});

    const HttpsClient client ("https://localhost:" + std::to_string (port), certificates.caFile);
    ASSERT_TRUE (waitUntilServing (client)) << process.output();
    EXPECT_EQ (client.get ("/version").body,
               R"({"latestVersion":"1.2.0","required":false,"message":"New build","downloadUrl":""})");
    EXPECT_EQ (client.post ("/support/diagnostic", R"({"reportCode":"DIAG-20261213-AAAA"})").status, 200);
    EXPECT_TRUE (std::filesystem::exists (folder.path() / "data" / "diagnostics.jsonl"));

    process.signal (SIGTERM);
    EXPECT_EQ (process.waitForExit (10s), 0);
    EXPECT_TRUE (process.waitForLine ("stopping on SIGTERM", 5s)) << process.output();
    const auto log = process.output();
    EXPECT_NE (log.find ("listening on https://127.0.0.1:" + std::to_string (port)), std::string::npos)
        << log;
    EXPECT_EQ (log.find ("never-logged-secret"), std::string::npos)
        << "the TURN secret must not reach the log";
}

TEST (ServiceBinary, ExplainsWhyItCannotStart)
{
    TempFolder folder;
    const auto& certificates = TestCertificates::get();
    struct Case
    {
        const char* name;
        std::vector<std::string> arguments;
        int exitCode;
        const char* message;
    };
    // Bad options exit 2 before anything starts. Failures with the certificate, its key or the
    // listen address exit 1.
    const std::vector<Case> cases{
        {"bad option", {"--port", "high"}, 2, "--port needs a whole number"},
        {"secret on the command line", {"--turn-secret", "x"}, 2, "not accepted on the command line"},
        {"missing certificate",
         {"--port", "0", "--cert", (folder.path() / "none.crt").string(), "--key",
          certificates.keyFile.string(), "--data-dir", folder.path().string()},
         1,
         "cannot use the certificate"},
        {"key of another certificate",
         {"--port", "0", "--cert", certificates.caFile.string(), "--key", certificates.keyFile.string(),
          "--data-dir", folder.path().string()},
         1,
         "does not belong to the certificate"},
        {"address not on this machine",
         {"--address", "192.0.2.1", "--port", "8443", "--cert", certificates.certFile.string(), "--key",
          certificates.keyFile.string(), "--data-dir", folder.path().string()},
         1,
         "cannot listen on 192.0.2.1:8443"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto process = startService (c.arguments);
        EXPECT_EQ (process.waitForExit (10s), c.exitCode);
        EXPECT_TRUE (process.waitForLine (c.message, 5s)) << process.output();
    }
}

TEST (ServiceBinary, PrintsItsOptions)
{
    auto process = startService ({"--help"});
    EXPECT_EQ (process.waitForExit (10s), 0);
    EXPECT_TRUE (process.waitForLine ("--turn-url URL", 5s)) << process.output();
}
