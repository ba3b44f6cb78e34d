// orvane-listening-service: runs the listening service until SIGINT or SIGTERM.

#include "HttpsServer.h"
#include "Log.h"
#include "ServiceConfig.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

using namespace orvane::service;

namespace
{
/** Blocks SIGINT and SIGTERM in every thread (the server's threads inherit the mask) so that the main
    thread alone receives them, synchronously, with sigwait. */
sigset_t blockStopSignals()
{
    sigset_t signals;
    sigemptyset (&signals);
    sigaddset (&signals, SIGINT);
    sigaddset (&signals, SIGTERM);
    pthread_sigmask (SIG_BLOCK, &signals, nullptr);
    return signals;
}

std::string describe (const ServiceConfig& config, int port)
{
    const bool ipv6 = config.address.find (':') != std::string::npos;
    std::string text =
        "listening on https://" + (ipv6 ? "[" + config.address + "]" : config.address) + ":" +
        std::to_string (port) + "; " + std::to_string (config.turnUrls.size()) + " TURN and " +
        std::to_string (config.stunUrls.size()) + " STUN servers; version reply " +
        (config.version.latestVersion.empty() ? std::string ("(none)") : config.version.latestVersion) +
        (config.version.required ? " (required)" : "") + "; diagnostic reports in " +
        config.dataDir.string() + "; listener page " +
        (config.pageDir.empty() ? std::string ("built in") : "from " + config.pageDir.string());
    return text;
}
} // namespace

int main (int argc, char** argv)
{
    // A client that disconnects mid-reply must not kill the service.
    std::signal (SIGPIPE, SIG_IGN);

    CommandLine commandLine;
    try
    {
        commandLine = parseCommandLine (std::vector<std::string> (argv + 1, argv + argc));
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

    const sigset_t stopSignals = blockStopSignals();
    try
    {
        HttpsServer server (commandLine.config);
        server.start();
        logLine (describe (commandLine.config, server.port()));

        int received = 0;
        sigwait (&stopSignals, &received);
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
