#pragma once

#include "DiagnosticArchive.h"
#include "RateLimiter.h"
#include "RequestHead.h"
#include "SessionStore.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::service
{
/** The reply of GET /version. The plug-in reads it by plain text search, so none of the texts may hold a
    double quote or a backslash (checked when the configuration is read). */
struct VersionReply
{
    std::string latestVersion = ORVANE_SERVICE_DEFAULT_LATEST_VERSION;
    bool required = false;
    std::string message;
    std::string downloadUrl;
};

/** Everything the service is told at start-up: command-line options, optionally read from a file first. */
struct ServiceConfig
{
    std::string address = "127.0.0.1";
    /** TCP port; 0 lets the system choose (tests). */
    int port = 8443;
    /** PEM certificate chain (server certificate first) and its private key. */
    std::filesystem::path certFile = ".local/certs/server.crt";
    std::filesystem::path keyFile = ".local/certs/server.key";

    /** TURN server URLs ("turn:host:port", "turns:host:port?transport=tcp") that get credentials. */
    std::vector<std::string> turnUrls;
    /** STUN server URLs handed out as they are. */
    std::vector<std::string> stunUrls;
    /** The secret shared with the TURN server (coturn's static-auth-secret). Never logged. */
    std::string turnSecret;
    std::int64_t turnLifetimeSeconds = 24 * 3600;

    VersionReply version;

    /** Where diagnostic reports are kept. */
    std::filesystem::path dataDir = ".local/service-data";
    /** A folder with listen.html, listener.js and listener.css to serve instead of the built-in page. */
    std::filesystem::path pageDir;

    /** Where sessions, listeners, studio keys, rate limits and diagnostic reports are kept: empty for this
        process's memory (and the data folder), or a Redis server shared by several instances
        ("redis://host:port/db", "unix:///path/to/socket" or a socket path). */
    std::string store;
    /** Addresses of proxies whose X-Forwarded-For header names the client; nobody else's is believed. */
    std::vector<std::string> trustedProxies;

    StoreLimits limits;
    RateLimit rateLimit{20.0, 60.0};
    /** Diagnostic reports per address: a few at once, then one a minute. */
    RateLimit diagnosticRateLimit{1.0 / 60.0, 5.0};
    /** Diagnostic reports from everybody together: 20 at once, then one every 10 s. */
    RateLimit diagnosticGlobalRateLimit{0.1, 20.0};
    /** Room the stored diagnostic reports may take. */
    DiagnosticArchive::Limits diagnosticStorage;
    /** Studio ids bound to their keys, at most; a studio binds its id once, at its first request. */
    std::size_t maxStudios = 1'000'000;
    /** New studio ids an address may bind: a few at once, then one a minute. */
    RateLimit studioBindingRateLimit{1.0 / 60.0, 20.0};

    /** Requests answered at once (worker threads); connections wait for their requests without one. */
    int threads = 64;
    /** Connections held, deadlines and the bounds on request heads. */
    FrontLimits front;
    /** Complete requests waiting for a worker beyond which requests are refused as an overload. */
    std::size_t shedBacklog = 256;
    std::size_t maxBodyBytes = 64 * 1024;
    std::size_t maxDiagnosticBytes = 1024 * 1024;
    /** Bytes of diagnostic reports kept in a shared store at most (the reports are the operator's to delete).
     */
    std::size_t maxSharedReportBytes = 256 * 1024 * 1024;
};

/** A configuration that cannot be used; the message names the option and the problem. */
class ConfigError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct CommandLine
{
    ServiceConfig config;
    bool showHelp = false;
};

/** Reads the options (without the program name). "--config FILE" is read first, whatever its position,
    and the other options override what it sets. The TURN secret comes from "turn-secret" in the file,
    from --turn-secret-file, or from the ORVANE_TURN_SECRET environment variable, never from the command
    line, where other users of the machine could read it. Throws ConfigError. */
CommandLine parseCommandLine (const std::vector<std::string>& arguments);

/** The --help text. */
std::string usageText();
} // namespace orvane::service
