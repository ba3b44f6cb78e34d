/*
 * Tests parseCommandLine and the config file it can read: defaults, every command-line option,
 * file values and their override, the TURN secret from the environment, refusals, help, and the
 * store and trusted-proxy settings. Each test builds a configuration through the local parse
 * helper, which keeps only the config part of the result. Tests that depend on the secret first
 * clear ORVANE_TURN_SECRET, so a value in the runner's environment cannot change their outcome.
 * Every refusal is expected as a ConfigError.
 */
#include "ServiceConfig.h"
#include "RedisClient.h"
#include "ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace orvane::service;
using orvane::service::testing::TempFolder;

namespace
{
// Drops showHelp and the rest of what parseCommandLine returns; the help test calls
// parseCommandLine directly.
ServiceConfig parse (std::vector<std::string> arguments)
{
    return parseCommandLine (arguments).config;
}

std::filesystem::path writeFile (const std::filesystem::path& path, const std::string& content)
{
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // file is complete when the path is returned.
    std::ofstream (path) << content;
    return path;
}

/** Clears ORVANE_TURN_SECRET for a test and puts it back afterwards. */
struct WithoutSecretEnvironment
{
    // Unsets the variable both on entry and on exit, so a test that sets it leaves nothing behind
    // for the next one.
    WithoutSecretEnvironment() { ::unsetenv ("ORVANE_TURN_SECRET"); }
    ~WithoutSecretEnvironment() { ::unsetenv ("ORVANE_TURN_SECRET"); }
};
} // namespace

TEST (ServiceConfig, DefaultsSuitTheLocalDemo)
{
    // An empty command line must parse. Unlike a TURN URL with no secret, which
    // RefusesWhatCannotWork expects to throw, having no TURN servers needs no secret.
    WithoutSecretEnvironment clean;
    const auto config = parse ({});
    EXPECT_EQ (config.address, "127.0.0.1");
    EXPECT_EQ (config.port, 8443);
    EXPECT_EQ (config.certFile, ".local/certs/server.crt");
    EXPECT_EQ (config.keyFile, ".local/certs/server.key");
    EXPECT_EQ (config.version.latestVersion, "1.0.21");
    EXPECT_FALSE (config.version.required);
    EXPECT_TRUE (config.turnUrls.empty());
}

TEST (ServiceConfig, ReadsEveryOptionFromTheCommandLine)
{
    WithoutSecretEnvironment clean;
    TempFolder folder;
    // The trailing newline in the file is stripped, because the expected turnSecret below has
    // none.
    const auto secretFile = writeFile (folder.path() / "secret", "s3cret\n");
    // Both the --name value and --name=value forms appear. --turn-url is repeatable and keeps its
    // order, and --update-required is a bare flag.
    const auto config = parse ({"--address",
                                "0.0.0.0",
                                "--port=9443",
                                "--cert",
                                "/c.pem",
                                "--key",
                                "/k.pem",
                                "--turn-url",
                                "turn:t.invalid:3478",
                                "--turn-url",
                                "turns:t.invalid:5349?transport=tcp",
                                "--stun-url",
                                "stun:t.invalid:3478",
                                "--turn-secret-file",
                                secretFile.string(),
                                "--turn-ttl",
                                "3600",
                                "--latest-version",
                                "1.1.0",
                                "--update-required",
                                "--update-message",
                                "Please update",
                                "--download-url",
                                "https://orvane.audio/pelko/download",
                                "--data-dir",
                                "/d",
                                "--page-dir",
                                "/p",
                                "--max-sessions",
                                "5",
                                "--max-listeners",
                                "4",
                                "--listener-timeout",
                                "20",
                                "--session-timeout",
                                "90",
                                "--rate-limit",
                                "7.5",
                                "--rate-burst",
                                "30",
                                "--threads",
                                "16",
                                "--max-sessions-per-address",
                                "9",
                                "--max-holderless-sessions-per-address",
                                "3",
                                "--max-listeners-per-address",
                                "2",
                                "--max-sdp-mib",
                                "64",
                                "--max-connections",
                                "1000",
                                "--max-connections-per-address",
                                "50",
                                "--diagnostic-max-mib",
                                "100",
                                "--diagnostic-min-free-mib",
                                "10"});
    EXPECT_EQ (config.address, "0.0.0.0");
    EXPECT_EQ (config.port, 9443);
    EXPECT_EQ (config.certFile, "/c.pem");
    EXPECT_EQ (config.keyFile, "/k.pem");
    EXPECT_EQ (config.turnUrls,
               (std::vector<std::string>{"turn:t.invalid:3478", "turns:t.invalid:5349?transport=tcp"}));
    EXPECT_EQ (config.stunUrls, std::vector<std::string>{"stun:t.invalid:3478"});
    EXPECT_EQ (config.turnSecret, "s3cret");
    EXPECT_EQ (config.turnLifetimeSeconds, 3600);
    EXPECT_EQ (config.version.latestVersion, "1.1.0");
    EXPECT_TRUE (config.version.required);
    EXPECT_EQ (config.version.message, "Please update");
    EXPECT_EQ (config.version.downloadUrl, "https://orvane.audio/pelko/download");
    EXPECT_EQ (config.dataDir, "/d");
    EXPECT_EQ (config.pageDir, "/p");
    EXPECT_EQ (config.limits.maxSessions, 5u);
    EXPECT_EQ (config.limits.maxListenersPerSession, 4u);
    // The two timeouts are given in seconds and stored in milliseconds, so 20 becomes 20'000.
    // --session-timeout lands in holderTimeoutMs.
    EXPECT_EQ (config.limits.listenerTimeoutMs, 20'000);
    EXPECT_EQ (config.limits.holderTimeoutMs, 90'000);
    EXPECT_DOUBLE_EQ (config.rateLimit.perSecond, 7.5);
    EXPECT_DOUBLE_EQ (config.rateLimit.burst, 30);
    EXPECT_EQ (config.threads, 16);
    EXPECT_EQ (config.limits.maxSessionsPerAddress, 9u);
    EXPECT_EQ (config.limits.maxHolderlessSessionsPerAddress, 3u);
    EXPECT_EQ (config.limits.maxListenersPerAddress, 2u);
    // MiB options are shifted left by 20 bits into bytes, so 64 becomes 67'108'864.
    EXPECT_EQ (config.limits.maxStoredSdpBytes, 64u << 20);
    EXPECT_EQ (config.front.maxConnections, 1000u);
    EXPECT_EQ (config.front.maxConnectionsPerAddress, 50u);
    EXPECT_EQ (config.diagnosticStorage.maxFileBytes, 100u << 20);
    EXPECT_EQ (config.diagnosticStorage.minFreeBytes, 10u << 20);
}

TEST (ServiceConfig, ReadsAConfigFileThatTheCommandLineOverrides)
{
    WithoutSecretEnvironment clean;
    TempFolder folder;
    // Uses key = value lines and # comments, and repeated keys such as turn-url accumulate.
    // turn-secret is accepted here although the command-line --turn-secret is refused.
    const auto file = writeFile (folder.path() / "service.conf", "# listening service\n"
                                                                 "port = 9000\n"
                                                                 "cert = certs/server.crt\n"
                                                                 "turn-url = turn:a.invalid:3478\n"
                                                                 "turn-url = turn:b.invalid:3478\n"
                                                                 "turn-secret = from-file\n"
                                                                 "update-required = true\n"
                                                                 "update-message = Version 2 is out\n");
    const auto fromFile = parse ({"--config", file.string()});
    EXPECT_EQ (fromFile.port, 9000);
    // A relative path in the file resolves against the file's folder, not the working directory.
    EXPECT_EQ (fromFile.certFile, folder.path() / "certs/server.crt") << "relative to the file";
    EXPECT_EQ (fromFile.turnUrls.size(), 2u);
    EXPECT_EQ (fromFile.turnSecret, "from-file");
    EXPECT_TRUE (fromFile.version.required);
    EXPECT_EQ (fromFile.version.message, "Version 2 is out");

    // --port comes before --config yet still wins, so command-line values override the file
    // wherever they appear. One --turn-url here replaces both file URLs rather than adding to
    // them. --update-required=false clears the file's true.
    const auto overridden = parse ({"--port", "9100", "--config", file.string(), "--turn-url",
                                    "turn:c.invalid:3478", "--update-required=false"});
    EXPECT_EQ (overridden.port, 9100);
    EXPECT_EQ (overridden.turnUrls, std::vector<std::string>{"turn:c.invalid:3478"});
    EXPECT_FALSE (overridden.version.required);
}

TEST (ServiceConfig, TakesTheTurnSecretFromTheEnvironment)
{
    WithoutSecretEnvironment clean;
    ::setenv ("ORVANE_TURN_SECRET", "from-env", 1);
    // With a TURN URL and no secret on the command line, the environment variable supplies the
    // secret.
    EXPECT_EQ (parse ({"--turn-url", "turn:t.invalid:3478"}).turnSecret, "from-env");
}

TEST (ServiceConfig, RefusesWhatCannotWork)
{
    WithoutSecretEnvironment clean;
    TempFolder folder;
    // A line without = and an unknown key each make the whole file refused.
    const auto badLine = writeFile (folder.path() / "bad.conf", "port 9000\n");
    const auto unknownKey = writeFile (folder.path() / "unknown.conf", "colour = blue\n");
    // Each case fails on its own: a secret given as an option, a TURN URL without a secret, URLs
    // of the wrong scheme, a port out of range or not numeric, a quote or backslash in version
    // text, a non-https download URL, a non-boolean flag value, zero limits, a connection limit of
    // 1, a negative rate, an unknown option, a positional argument, an option missing its value,
    // and files that are absent, malformed or hold unknown keys.
    const std::vector<std::vector<std::string>> cases{
        {"--turn-secret", "visible-in-ps"},
        {"--turn-url", "turn:t.invalid:3478"},
        {"--turn-url", "http://t.invalid"},
        {"--stun-url", "turn:t.invalid:3478"},
        {"--port", "70000"},
        {"--port", "84x"},
        {"--latest-version", "1.0\"22"},
        {"--update-message", "back\\slash"},
        {"--download-url", "http://insecure.invalid/"},
        {"--update-required=maybe"},
        {"--max-listeners", "0"},
        {"--max-listeners-per-address", "0"},
        {"--max-sdp-mib", "0"},
        {"--max-connections", "1"},
        {"--rate-limit", "-1"},
        {"--colour", "blue"},
        {"positional"},
        {"--port"},
        {"--config", (folder.path() / "missing.conf").string()},
        {"--config", badLine.string()},
        {"--config", unknownKey.string()},
        {"--turn-secret-file", (folder.path() / "missing").string()},
    };
    for (const auto& arguments : cases)
    {
        // Labels a failure with the option and its first value, which is enough to tell the cases
        // apart.
        SCOPED_TRACE (arguments.front() + (arguments.size() > 1 ? " " + arguments[1] : ""));
        EXPECT_THROW (parseCommandLine (arguments), ConfigError);
    }
}

TEST (ServiceConfig, HelpNeedsNothingElse)
{
    // A bogus value after --help does not throw, so help can be asked for alongside any other
    // arguments.
    EXPECT_TRUE (parseCommandLine ({"--help", "--port", "bogus"}).showHelp);
    EXPECT_NE (usageText().find ("--turn-secret-file"), std::string::npos);
}

TEST (ServiceConfig, ReadsTheStoreAndTrustedProxies)
{
    WithoutSecretEnvironment clean;
    // An absent --store and the word memory both leave store empty. An empty string given as
    // --store is refused below.
    EXPECT_TRUE (parse ({}).store.empty()) << "sessions are kept in memory unless told otherwise";
    EXPECT_TRUE (parse ({"--store", "memory"}).store.empty());
    // Accepted stores are kept verbatim: redis URLs with an optional port and database, bracketed
    // IPv6 hosts, unix URLs with an optional ?db=, and bare absolute socket paths.
    for (const std::string where :
         {"redis://10.0.0.5:6380/2", "redis://redis.internal", "redis://[::1]:6379/0",
          "unix:///run/redis/redis.sock", "unix:///run/redis/redis.sock?db=3", "/run/redis/redis.sock"})
    {
        SCOPED_TRACE (where);
        EXPECT_EQ (parse ({"--store", where}).store, where);
    }
    // Refused: an empty value, a missing host, a port over 65535, a non-numeric database, a
    // relative unix path, an unknown scheme, a bare relative path and a space in the host.
    for (const std::string bad : {"", "redis://", "redis://host:99999", "redis://host/x", "unix://relative",
                                  "mysql://host", "relative/path.sock", "redis://a b"})
    {
        SCOPED_TRACE (bad);
        EXPECT_THROW (parse ({"--store", bad}), ConfigError);
    }

    // RedisTarget::parse splits a redis URL into host, port and database. For unix URLs the socket
    // path stops before the query.
    const auto target = RedisTarget::parse ("redis://10.0.0.5:6380/2");
    ASSERT_TRUE (target);
    EXPECT_EQ (target->host, "10.0.0.5");
    EXPECT_EQ (target->port, 6380);
    EXPECT_EQ (target->database, 2);
    EXPECT_EQ (RedisTarget::parse ("unix:///s.sock?db=3")->socketPath, "/s.sock");

    const auto proxies =
        parse ({"--trusted-proxy", "10.0.0.1", "--trusted-proxy", "2001:DB8::1"}).trustedProxies;
    // Proxies must be literal addresses, and IPv6 ones are stored lower-cased. Address ranges and
    // host names are refused.
    EXPECT_EQ (proxies, (std::vector<std::string>{"10.0.0.1", "2001:db8::1"}));
    EXPECT_THROW (parse ({"--trusted-proxy", "10.0.0.0/8"}), ConfigError);
    EXPECT_THROW (parse ({"--trusted-proxy", "proxy.internal"}), ConfigError);

    TempFolder folder;
    // Both keys are also accepted in the config file.
    const auto file = writeFile (folder.path() / "service.conf",
                                 "store = unix:///run/redis/redis.sock\ntrusted-proxy = 127.0.0.1\n");
    const auto fromFile = parse ({"--config", file.string()});
    EXPECT_EQ (fromFile.store, "unix:///run/redis/redis.sock");
    EXPECT_EQ (fromFile.trustedProxies, std::vector<std::string>{"127.0.0.1"});
}
