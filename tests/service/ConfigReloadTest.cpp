// The service binary told on SIGHUP that another version is current: the version reply changes without a
// restart, live sessions stay, and a configuration that does not read changes nothing.

#include "ServiceTestSupport.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

using namespace orvane::service;
using namespace orvane::service::testing;

namespace
{
using testsupport::ChildProcess;
using namespace std::chrono_literals;

// A service folder, the shared test certificates and a free loopback port, which the config file
// in the folder names; each test starts the service binary as a child process on that file.
struct ReloadableService
{
    TempFolder folder;
    const TestCertificates& certificates = TestCertificates::get();
    // Picked once, so every rewrite of the file keeps the same port and only the lines passed to
    // writeConfig differ between reloads.
    const int port = testsupport::freeLoopbackPort();
    std::filesystem::path configFile = folder.path() / "service.conf";

    /** Writes the configuration: the fixed part, then the given lines. */
    void writeConfig (const std::string& versionLines)
    {
        // The temporary stream truncates the file and is closed at the end of this statement, so
        // the whole file is on disk before the next SIGHUP is sent.
        std::ofstream (configFile) << "port = " << port << "\n"
                                   << "cert = " << certificates.certFile.string() << "\n"
                                   << "key = " << certificates.keyFile.string() << "\n"
                                   << "data-dir = data\n"
                                   << versionLines;
    }

    HttpsClient client() const
    {
        // The host is "localhost", so the service's certificate is checked against that name and
        // the test CA.
        return HttpsClient ("https://localhost:" + std::to_string (port), certificates.caFile);
    }
};

// Tries up to 250 times, 20 ms apart, about five seconds in all; while the child process is still
// starting a request gets no 200 and the loop tries again.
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
    // The line count is taken before the signal, so waitForLine only looks at lines printed after
    // it and cannot return the message of an earlier reload.
    const auto from = process.lineCount();
    process.signal (SIGHUP);
    // Both the success and the failure message contain this text, so one wait covers either
    // outcome; a placeholder text keeps the callers' find checks failing with readable output when
    // no line comes.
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
    // The reply is compared as exact text: field order is fixed and unset message and URL appear
    // as empty strings.
    EXPECT_EQ (plugin.get ("/version").body,
               R"({"latestVersion":"1.0.21","required":false,"message":"","downloadUrl":""})");

    // The token is taken before the reload, so using it afterwards shows the session outlived the
    // reload.
    const auto token =
        plugin.post ("/session/control-token", Json{{"studioId", studioA}}.dump()).json().value ("token", "");
    ASSERT_FALSE (token.empty());

    setup.writeConfig ("latest-version = 1.0.22\nupdate-required = true\nupdate-message = Please update\n"
                       "download-url = https://files.example.invalid/pelko\n");
    const auto line = reload (process);
    // The log line carries the new version and marks it "(required)".
    EXPECT_NE (line.find ("reloaded the configuration on SIGHUP; version reply 1.0.22 (required)"),
               std::string::npos)
        << process.output();
    EXPECT_EQ (
        plugin.get ("/version").body,
        R"({"latestVersion":"1.0.22","required":true,"message":"Please update","downloadUrl":"https://files.example.invalid/pelko"})");
    // The product page is built from the reloaded options too, not only the /version reply.
    const auto productPage = plugin.get ("/pelko").body;
    EXPECT_NE (productPage.find (">1.0.22</strong> (required update)"), std::string::npos) << productPage;
    EXPECT_NE (productPage.find ("href=\"https://files.example.invalid/pelko\""), std::string::npos);
    EXPECT_EQ (plugin
                   .post ("/session/update", Json{{"studioId", studioA}, {"bufferMs", 200}}.dump(),
                          {"X-Session-Token: " + token})
                   .status,
               200)
        << "the session and its token survived the reload";

    // The message and URL are left out here, and the reply shows them empty again, so options
    // absent from the file fall back to their defaults instead of keeping the values from the
    // previous reload.
    setup.writeConfig ("latest-version = 1.0.22\nupdate-required = false\n");
    reload (process);
    EXPECT_EQ (plugin.get ("/version").body,
               R"({"latestVersion":"1.0.22","required":false,"message":"","downloadUrl":""})");

    // The service must exit with status 0 on SIGTERM, which also ends the child process before the
    // folder is removed.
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
    // Each bad file below must leave this exact reply in place, so one saved copy serves every
    // case.
    const auto before = plugin.get ("/version").body;

    struct Case
    {
        const char* name;
        std::string lines;
        const char* reason;
    };
    // The rows cover a line without "=", an unknown key, a quote in a version text and a download
    // URL over plain http; the last has no latest-version line and is still refused as a whole.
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

    // With the file gone the reload fails as well, and the reply is still the first file's.
    std::filesystem::remove (setup.configFile);
    reload (process);
    EXPECT_EQ (plugin.get ("/version").body, before) << "a missing file changes nothing either";

    process.signal (SIGTERM);
    EXPECT_EQ (process.waitForExit (10s), 0) << process.output();
}

TEST (ServiceReload, SighupGivesNewConnectionsTheRenewedCertificateAndKeepsAPairThatWorks)
{
    // Two authorities, as if the certificate had been renewed with another chain.
    TempFolder renewedFolder;
    // Runs the certificate script into a second folder, giving a second CA with its own server
    // pair; the path is single-quoted for the shell and a non-zero exit stops the test.
    ASSERT_EQ (std::system ((std::string (ORVANE_MAKE_CERTS_SCRIPT) + " '" + renewedFolder.path().string() +
                             "' > /dev/null")
                                .c_str()),
               0);
    ReloadableService setup;
    const auto& original = setup.certificates;
    // The config names these fixed paths relative to its folder, so copying another pair over them
    // is how a renewal is simulated.
    const auto certFile = setup.folder.path() / "server.crt";
    const auto keyFile = setup.folder.path() / "server.key";
    const auto install = [&] (const std::filesystem::path& cert, const std::filesystem::path& key)
    {
        std::filesystem::copy_file (cert, certFile, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file (key, keyFile, std::filesystem::copy_options::overwrite_existing);
    };
    install (original.certFile, original.keyFile);
    std::ofstream (setup.configFile) << "port = " << setup.port << "\ncert = server.crt\nkey = server.key\n"
                                     << "data-dir = data\n";
    ChildProcess process ({ORVANE_SERVICE_BINARY, "--config", setup.configFile.string()});
    const std::string url = "https://localhost:" + std::to_string (setup.port);
    // One client trusts each CA; whichever pair the service presents, only one of them can
    // complete the handshake.
    const HttpsClient trustsOriginal (url, original.caFile);
    const HttpsClient trustsRenewed (url, renewedFolder.path() / "ca.crt");
    ASSERT_TRUE (waitUntilServing (trustsOriginal)) << process.output();
    // Before the renewal, the client that trusts only the new CA fails the handshake, which shows
    // up as status 0.
    EXPECT_EQ (trustsRenewed.get ("/version").status, 0);

    // Waits for any line mentioning the certificate, which both the success and the failure
    // message contain.
    const auto reloadCertificate = [&]
    {
        const auto from = process.lineCount();
        process.signal (SIGHUP);
        return process.waitForLine ("certificate", 10s, from).value_or ("(no reload line)");
    };
    install (renewedFolder.path() / "server.crt", renewedFolder.path() / "server.key");
    EXPECT_NE (reloadCertificate().find ("reloaded the certificate"), std::string::npos) << process.output();
    EXPECT_EQ (trustsRenewed.get ("/version").status, 200);
    EXPECT_EQ (trustsOriginal.get ("/version").status, 0) << "new connections get the new pair";

    // A half-written renewal: the new certificate with the old key.
    std::filesystem::copy_file (original.keyFile, keyFile, std::filesystem::copy_options::overwrite_existing);
    // The new certificate with the old key no longer form a pair, so the reload is refused and the
    // message names the private key.
    const auto line = reloadCertificate();
    EXPECT_NE (
        line.find ("reloading the certificate on SIGHUP failed, keeping the previous one: the private key"),
        std::string::npos)
        << line;
    // Connections keep getting the renewed pair that was loaded last.
    EXPECT_EQ (trustsRenewed.get ("/version").status, 200) << "the pair in use stays";

    process.signal (SIGTERM);
    EXPECT_EQ (process.waitForExit (10s), 0) << process.output();
}
