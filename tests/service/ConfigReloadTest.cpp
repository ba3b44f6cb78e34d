// The service binary told on SIGHUP that another version is current: the version reply changes without a
// restart, live sessions stay, and a configuration that does not read changes nothing.

#include "ServiceTestSupport.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

using namespace orvane::service;
using namespace orvane::service::testing;

namespace
{
using testsupport::ChildProcess;
using namespace std::chrono_literals;

struct ReloadableService
{
    TempFolder folder;
    const TestCertificates& certificates = TestCertificates::get();
    const int port = testsupport::freeLoopbackPort();
    std::filesystem::path configFile = folder.path() / "service.conf";

    /** Writes the configuration: the fixed part, then the given lines. */
    void writeConfig (const std::string& versionLines)
    {
        std::ofstream (configFile) << "port = " << port << "\n"
                                   << "cert = " << certificates.certFile.string() << "\n"
                                   << "key = " << certificates.keyFile.string() << "\n"
                                   << "data-dir = data\n"
                                   << versionLines;
    }

    HttpsClient client() const
    {
        return HttpsClient ("https://localhost:" + std::to_string (port), certificates.caFile);
    }
};

bool waitUntilServing (const HttpsClient& client)
{
    for (int i = 0; i < 250; ++i)
    {
        if (client.get ("/version").status == 200)
            return true;
        std::this_thread::sleep_for (20ms);
    }
    return false;
}

/** Sends SIGHUP and waits for the service to say how the reload went. */
std::string reload (ChildProcess& process)
{
    const auto from = process.lineCount();
    process.signal (SIGHUP);
    return process.waitForLine ("configuration on SIGHUP", 10s, from).value_or ("(no reload line)");
}
} // namespace

TEST (ServiceReload, SighupPutsNewVersionOptionsInForceAndKeepsTheSessions)
{
    ReloadableService setup;
    setup.writeConfig ("latest-version = 1.0.21\n");
    ChildProcess process ({ORVANE_SERVICE_BINARY, "--config", setup.configFile.string()});
    const auto plugin = setup.client().withHeaders ({studioKeyHeader()});
    ASSERT_TRUE (waitUntilServing (plugin)) << process.output();
    EXPECT_EQ (plugin.get ("/version").body,
               R"({"latestVersion":"1.0.21","required":false,"message":"","downloadUrl":""})");

    const auto token =
        plugin.post ("/session/control-token", Json{{"studioId", studioA}}.dump()).json().value ("token", "");
    ASSERT_FALSE (token.empty());

    setup.writeConfig ("latest-version = 1.0.22\nupdate-required = true\nupdate-message = Please update\n"
                       "download-url = https://files.example.invalid/pelko\n");
    const auto line = reload (process);
    EXPECT_NE (line.find ("reloaded the configuration on SIGHUP; version reply 1.0.22 (required)"),
               std::string::npos)
        << process.output();
    EXPECT_EQ (
        plugin.get ("/version").body,
        R"({"latestVersion":"1.0.22","required":true,"message":"Please update","downloadUrl":"https://files.example.invalid/pelko"})");
    const auto productPage = plugin.get ("/pelko").body;
    EXPECT_NE (productPage.find (">1.0.22</strong> (required update)"), std::string::npos) << productPage;
    EXPECT_NE (productPage.find ("href=\"https://files.example.invalid/pelko\""), std::string::npos);
    EXPECT_EQ (plugin
                   .post ("/session/update", Json{{"studioId", studioA}, {"bufferMs", 200}}.dump(),
                          {"X-Session-Token: " + token})
                   .status,
               200)
        << "the session and its token survived the reload";

    setup.writeConfig ("latest-version = 1.0.22\nupdate-required = false\n");
    reload (process);
    EXPECT_EQ (plugin.get ("/version").body,
               R"({"latestVersion":"1.0.22","required":false,"message":"","downloadUrl":""})");

    process.signal (SIGTERM);
    EXPECT_EQ (process.waitForExit (10s), 0) << process.output();
}

TEST (ServiceReload, AConfigurationThatDoesNotReadKeepsThePreviousOne)
{
    ReloadableService setup;
    setup.writeConfig ("latest-version = 1.0.22\nupdate-required = true\n");
    ChildProcess process ({ORVANE_SERVICE_BINARY, "--config", setup.configFile.string()});
    const auto plugin = setup.client();
    ASSERT_TRUE (waitUntilServing (plugin)) << process.output();
    const auto before = plugin.get ("/version").body;

    struct Case
    {
        const char* name;
        std::string lines;
        const char* reason;
    };
    const Case cases[] = {
        {"a line without =", "latest-version = 1.0.30\nupdate-required\n", "expected \"key = value\""},
        {"an unknown option", "latest-version = 1.0.30\ncolour = red\n", "unknown option"},
        {"a quote in a version text", "latest-version = 1.0.30\"\n", "without double quotes"},
        {"a plain-http download", "download-url = http://files.example.invalid/x\n",
         "must start with https://"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        setup.writeConfig (c.lines);
        const auto line = reload (process);
        EXPECT_NE (line.find ("reloading the configuration on SIGHUP failed, keeping the previous one: "),
                   std::string::npos)
            << line;
        EXPECT_NE (line.find (c.reason), std::string::npos) << line;
        EXPECT_EQ (plugin.get ("/version").body, before);
    }

    std::filesystem::remove (setup.configFile);
    reload (process);
    EXPECT_EQ (plugin.get ("/version").body, before) << "a missing file changes nothing either";

    process.signal (SIGTERM);
    EXPECT_EQ (process.waitForExit (10s), 0) << process.output();
}
