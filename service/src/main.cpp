// orvane-listening-service: runs the listening service until SIGINT or SIGTERM; SIGHUP reloads the version
// options from the configuration and the certificate and key files.

#include "HttpsServer.h"
#include "Log.h"
#include "ServiceConfig.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

using namespace orvane::service;

namespace
{
/** Blocks SIGINT, SIGTERM and SIGHUP in every thread (the server's threads inherit the mask) so that the
    main thread alone receives them, synchronously, with sigwait: no signal handler runs, and a reload is
    ordinary code on the main thread. */
sigset_t blockControlSignals()
{
    sigset_t signals;
    sigemptyset (&signals);
    sigaddset (&signals, SIGINT);
    sigaddset (&signals, SIGTERM);
    sigaddset (&signals, SIGHUP);
    pthread_sigmask (SIG_BLOCK, &signals, nullptr);
    return signals;
}

std::string describeVersion (const VersionReply& version)
{
    return (version.latestVersion.empty() ? std::string ("(none)") : version.latestVersion) +
           (version.required ? " (required)" : "");
}

/** Reads the options again, exactly as at start-up, and puts the new version reply in force; live sessions
    stay. A configuration that does not read keeps everything as it was. Other options need a restart. */
void reloadVersionOptions (const std::vector<std::string>& arguments, HttpsServer& server)
{
    try
    {
        const auto reread = parseCommandLine (arguments);
        server.api().setVersionReply (reread.config.version);
        logLine ("reloaded the configuration on SIGHUP; version reply " +
                 describeVersion (reread.config.version));
    }
    catch (const ConfigError& error)
    {
        logLine (std::string ("reloading the configuration on SIGHUP failed, keeping the previous one: ") +
                 error.what());
    }
}

/** Reads the certificate and key files again (a renewed certificate is written over the old files): new
    connections get the new pair. A pair that does not load keeps the one in use. */
void reloadCertificates (const ServiceConfig& config, HttpsServer& server)
{
    const auto error = server.reloadCertificates();
    if (error.empty())
        logLine ("reloaded the certificate " + config.certFile.string() + " on SIGHUP");
    else
        logLine ("reloading the certificate on SIGHUP failed, keeping the previous one: " + error);
}

std::string describe (const ServiceConfig& config, int port)
{
    const bool ipv6 = config.address.find (':') != std::string::npos;
    std::string text =
        "listening on https://" + (ipv6 ? "[" + config.address + "]" : config.address) + ":" +
        std::to_string (port) + "; " + std::to_string (config.turnUrls.size()) + " TURN and " +
        std::to_string (config.stunUrls.size()) + " STUN servers; version reply " +
        describeVersion (config.version) + "; diagnostic reports in " + config.dataDir.string() +
        "; listener page " +
        (config.pageDir.empty() ? std::string ("built in") : "from " + config.pageDir.string());
    return text;
}
} // namespace

int main (int argc, char** argv)
{
    // A client that disconnects mid-reply must not kill the service.
    std::signal (SIGPIPE, SIG_IGN);

    const std::vector<std::string> arguments (argv + 1, argv + argc);
    CommandLine commandLine;
    try
    {
        commandLine = parseCommandLine (arguments);
    }
    catch (const ConfigError& error)
    {
        std::fprintf (stderr, "orvane-listening-service: %s\n", error.what());
        return 2;
    }
    if (commandLine.showHelp)
    {
        std::fputs (usageText().c_str(), stdout);
        return 0;
    }

    const sigset_t controlSignals = blockControlSignals();
    try
    {
        // This process's own sessions do not age while it does not run; a shared store's instances keep
        // to one clock.
        std::optional<StallAwareClock> ownClock;
        if (commandLine.config.store.empty())
            ownClock.emplace (Clock::system());
        HttpsServer server (commandLine.config,
                            ownClock ? static_cast<const Clock&> (*ownClock) : Clock::system());
        server.start();
        logLine (describe (commandLine.config, server.port()));

        int received = 0;
        while (sigwait (&controlSignals, &received) == 0 && received == SIGHUP)
        {
            reloadVersionOptions (arguments, server);
            reloadCertificates (commandLine.config, server);
        }
        logLine (std::string ("stopping on ") + (received == SIGINT ? "SIGINT" : "SIGTERM"));
        server.stop();
    }
    catch (const std::exception& error)
    {
        std::fprintf (stderr, "orvane-listening-service: %s\n", error.what());
        return 1;
    }
    return 0;
}
