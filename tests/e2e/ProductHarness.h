#pragma once

// The product's processes as a newcomer runs them on one machine, for the end-to-end and fault-injection
// tests: coturn, the listening service binary, the headless host streaming the demo signal, and the
// nftables rules that shape the test namespace's traffic. Only for tests inside scripts/netns-run.sh.

#include "HeadlessBrowser.h"
#include "ServiceTestSupport.h"
#include "support/ChildProcess.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace e2e
{
using namespace std::chrono_literals;

/** Generous limits: the CI runs these beside other browser tests on two cores under the sanitizers. */
constexpr auto startTimeout = 20s;
constexpr auto listenerTimeout = 40s;
constexpr auto pageQuietLimit = 20s; // the page logs its state as soon as it runs

/** coturn's address: one of the loopback interface that no ICE agent takes as a host address of its own, so
    that relayed traffic can be told from direct traffic by address alone. */
constexpr const char* turnAddress = "127.0.0.2";
constexpr int turnPort = 3478;

bool acceptsConnections (const char* host, int port);

/** coturn checking the service's TURN REST credentials with the shared secret, relaying from turnAddress. */
class Coturn
{
public:
    Coturn (const std::filesystem::path& folder, const std::string& secret);
    std::string log() { return process->output(); }

private:
    std::unique_ptr<testsupport::ChildProcess> process;
};

/** The service binary's command line for the tests: the test certificate, coturn with its shared secret
    in secretFile, the data folder, then the extra arguments. */
std::vector<std::string> serviceCommand (const std::string& address, int port,
                                         const std::filesystem::path& secretFile,
                                         const std::filesystem::path& dataDir,
                                         const std::vector<std::string>& extraArguments = {});

/** The listening service binary, handing out coturn with credentials. It can be killed and started again on
    the same port, with its data folder (its memory) kept or lost. */
class ListeningService
{
public:
    /** Starts the service on a port of the system's choice, listening on the address given. */
    explicit ListeningService (const std::filesystem::path& folder, std::string address = "127.0.0.1",
                               std::vector<std::string> extraArguments = {});

    /** Kills the service at once (SIGKILL), as a crash or a power cut would. */
    void kill();

    /** Stops the service's process (SIGSTOP) or lets it go on (SIGCONT): a service that hangs, or that the
        network cuts off for a while, keeping its memory. */
    void freeze();
    void thaw();

    /** Starts it again on the same port; with keepMemory false its data folder is a new, empty one. */
    void restart (bool keepMemory);

    std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string (port); }
    orvane::service::testing::HttpsClient client() const;
    std::string log();

    const std::filesystem::path secretFile;
    const std::string secret = "e2e-turn-secret-4f1c";

private:
    void start (int requestedPort);

    std::filesystem::path folder;
    std::string address;
    std::vector<std::string> extraArguments;
    int dataGeneration = 0;
    std::unique_ptr<testsupport::ChildProcess> process;
    std::string earlierLogs;
    int port = 0;
};

/** orvane-headless-host streaming the demo signal, with a home folder of its own (its studio id, streaming
    lock and log), trusting the test authority instead of the system's store; its status on standard output,
    one line per change, and the plug-in's log lines with it. */
class Host
{
public:
    Host (const std::filesystem::path& folder, const std::string& serviceUrl,
          const std::vector<std::string>& extraArguments = {});

    /** A host whose home (folder/homeName) has plantedStudioId in its settings before it starts, as a
        stranger who copied the id from a listen link would; it makes a key of its own for it. A host whose
        session is refused prints no listen link, so this one is ready once it says where its id came from. */
    Host (const std::filesystem::path& folder, const std::string& serviceUrl, const std::string& homeName,
          const std::string& plantedStudioId);

    /** Waits for a status line with this text, after the line last found. */
    bool waitForStatus (const std::string& text, std::chrono::milliseconds timeout);

    /** Waits for a status line that is exactly this text (nothing after it), after the line last found. */
    bool waitForExactStatus (const std::string& line, std::chrono::milliseconds timeout);

    /** Output lines so far that contain the text. */
    int countLines (const std::string& text);

    /** The host's output and the processor's own log, for failure messages. */
    std::string output();

    testsupport::ChildProcess& child() { return *process; }

    std::string listenLink, studioId, studioKey;

private:
    Host (const std::filesystem::path& folder, const std::string& serviceUrl,
          const std::vector<std::string>& extraArguments, const std::string& homeName,
          const std::string& plantedStudioId, int);

    std::filesystem::path home;
    std::unique_ptr<testsupport::ChildProcess> process;
    std::size_t nextLine = 0;
};

/** Waits until the page's debug line says it hears the demo's tones, in messages from fromMessage on. */
bool waitForTones (orvane::service::testing::HeadlessBrowser& browser, std::chrono::milliseconds timeout,
                   std::size_t fromMessage = 0);

/** Chromium listening to the link, its debug line on. */
std::unique_ptr<orvane::service::testing::HeadlessBrowser> openListener (const std::string& listenLink);

/** The options openListener uses. */
orvane::service::testing::HeadlessBrowser::Options listenerBrowserOptions();

/** What the page's debug lines (one a second) and connection messages said over a stretch; the counters are
    the last line's (cumulative for the page's current connection), -1 before any. */
struct PageReadings
{
    int readings = 0;
    int hearingTones = 0;
    long packets = -1;
    long lost = -1;
    long concealedSamples = -1;
    long samples = -1;
    std::vector<std::string> connectionEvents; // "connection ...", "joining again", "joined as ..."
};

PageReadings readPage (orvane::service::testing::HeadlessBrowser& page, std::size_t fromMessage = 0);

/** Resident memory of a process in kB (VmRSS), or -1. */
long residentKilobytes (int pid);

/** The service's listener table of the session as the plug-in reads it. */
struct Table
{
    int rows = 0;
    int answeredAndListening = 0;
    std::string body;
};

Table readTable (const orvane::service::testing::HttpsClient& client, const std::string& studioId);

/** Waits until the table has exactly this many rows, all answered and listening; returns the last reading. */
Table waitForListening (const orvane::service::testing::HttpsClient& client, const std::string& studioId,
                        int listeners, std::chrono::milliseconds timeout);

/** An nftables table of the test namespace, replaced as a whole by load() and removed with the object. */
class NftTable
{
public:
    NftTable (std::filesystem::path folder, std::string name);
    ~NftTable();

    /** Replaces the table's chains with these (the text inside "table inet <name> { ... }"). */
    void load (const std::string& chains);

    /** The packets counted by the rule whose line contains the text, or -1. */
    long counted (const std::string& ruleText) const;

private:
    std::filesystem::path folder;
    std::string name;
    bool loaded = false;
};

/** NftTable chains that drop the given share of the incoming UDP datagrams at random; the rules' counters
    are "lost" and "delivered". */
std::string randomLossRules (int percent);

/** The host's and the service's output, for a failed check's message. */
std::string transcripts (Host& host, ListeningService& service);
} // namespace e2e
