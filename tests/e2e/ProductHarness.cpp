/*
 * Starts and drives the product's processes for the end-to-end tests: coturn, the listening
 * service, the headless host and Chromium listener pages, plus nftables rules that shape their
 * traffic. serviceCommand builds the service's command line shared by ListeningService and the
 * cluster test's instances, and readiness is found either by polling a TCP connect or by waiting
 * for an announced line on the child's output. Host keeps a cursor into its output, so successive
 * waitForStatus calls only see lines after the last match. readTable and waitForListening poll the
 * session endpoint as the studio, while readPage and waitForTones scan the page's console messages
 * from a given index onward.
 */
#include "ProductHarness.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace e2e
{
using testsupport::ChildProcess;
using testsupport::readFile;
using namespace orvane::service;
using namespace orvane::service::testing;

// Readiness probe: opens a fresh TCP socket, tries one connect and closes it, so the result is
// true only if something accepted at that moment; the coturn and nginx start-up loops call it
// every 20 ms until their deadline.
bool acceptsConnections (const char* host, int port)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is narrowed to 16 bits and put in network byte order, as sockaddr_in requires.
    address.sin_port = htons (static_cast<std::uint16_t> (port));
    ::inet_pton (AF_INET, host, &address.sin_addr);
    const bool connected = ::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof address) == 0;
    ::close (fd);
    return connected;
}

// ---------------------------------------------------------------------------------------------------------

Coturn::Coturn (const std::filesystem::path& folder, const std::string& secret)
{
    // The config binds both listening and relaying to turnAddress only, and use-auth-secret with a
    // static secret makes coturn check credentials derived from the same secret the service is
    // given; log-file=stdout lets process->output() carry coturn's log into diagnostics.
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
        // A zero-timeout wait checks whether coturn has already exited, so a bad config fails at
        // once with its output instead of after the full start timeout.
        if (std::chrono::steady_clock::now() > deadline || process->waitForExit (0ms))
            throw std::runtime_error ("coturn did not start:\n" + process->output());
        std::this_thread::sleep_for (20ms);
    }
}

// ---------------------------------------------------------------------------------------------------------

std::vector<std::string> serviceCommand (const std::string& address, int port,
                                         const std::filesystem::path& secretFile,
                                         const std::filesystem::path& dataDir,
                                         const std::vector<std::string>& extraArguments)
{
    const auto& certificates = TestCertificates::get();
    // Two TURN URLs are given, the plain one and the same with ?transport=tcp, so clients are
    // offered relaying over both UDP and TCP.
    const std::string turnUrl = "turn:" + std::string (turnAddress) + ":" + std::to_string (turnPort);
    std::vector<std::string> arguments{ORVANE_SERVICE_BINARY,
                                       "--address",
                                       address,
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
                                       dataDir.string()};
    // Extra arguments go last, e.g. the cluster test's --store and --trusted-proxy.
    arguments.insert (arguments.end(), extraArguments.begin(), extraArguments.end());
    return arguments;
}

// Writes the shared secret to a file, which is also what Coturn is given via the public secret
// member, then starts the service on port 0.
ListeningService::ListeningService (const std::filesystem::path& folderToUse, std::string addressToUse,
                                    std::vector<std::string> extraArgumentsToUse)
    : secretFile (folderToUse / "turn-secret"), folder (folderToUse), address (std::move (addressToUse)),
      extraArguments (std::move (extraArgumentsToUse))
{
    std::ofstream (secretFile) << secret << "\n";
    // The secret file is limited to owner read and write before the service is started with it.
    std::filesystem::permissions (secretFile,
                                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Port 0 lets the service pick a free port; start reads the real one back from the
    // announcement.
    start (0);
}

void ListeningService::start (int requestedPort)
{
    // Each data generation gets its own folder, so a restart without memory starts from an empty
    // data dir.
    const auto dataDir = folder / ("service-data-" + std::to_string (dataGeneration));
    process = std::make_unique<ChildProcess> (
        serviceCommand (address, requestedPort, secretFile, dataDir, extraArguments));
    const std::string announcement = "listening on https://" + address + ":";
    const auto line = process->waitForLine (announcement, startTimeout);
    if (! line)
        throw std::runtime_error ("the listening service did not start:\n" + process->output());
    port = std::stoi (line->substr (line->find (announcement) + announcement.size()));
}

// The killed process's output is kept in earlierLogs with a marker, because the next start
// replaces process and its output would otherwise be lost from log().
void ListeningService::kill()
{
    process->signal (SIGKILL);
    process->waitForExit (startTimeout);
    earlierLogs += process->output() + "\n--- killed ---\n";
}

// SIGSTOP suspends the service without closing its sockets; thaw sends SIGCONT to resume it.
void ListeningService::freeze()
{
    process->signal (SIGSTOP);
}

void ListeningService::thaw()
{
    process->signal (SIGCONT);
}

// Restarting on the port found at first start keeps the base URL the host and pages already use;
// keepMemory false only moves to a fresh data generation.
void ListeningService::restart (bool keepMemory)
{
    if (! keepMemory)
        ++dataGeneration;
    start (port);
}

HttpsClient ListeningService::client() const
{
    return HttpsClient (baseUrl(), TestCertificates::get().caFile, "127.0.0.1");
}

std::string ListeningService::log()
{
    return earlierLogs + (process ? process->output() : std::string());
}

// ---------------------------------------------------------------------------------------------------------

Host::Host (const std::filesystem::path& folder, const std::string& serviceUrl,
            const std::vector<std::string>& extraArguments)
    : Host (folder, serviceUrl, extraArguments, "host-home", {}, 0)
{
}

// Starts a host whose settings already hold the given studio id, as a second plug-in that copied
// it from a listen link.
Host::Host (const std::filesystem::path& folder, const std::string& serviceUrl, const std::string& homeName,
            const std::string& plantedStudioId)
    : Host (folder, serviceUrl, {}, homeName, plantedStudioId, 0)
{
}

// The unnamed int only separates this full constructor from the public overloads; HOME is pointed
// at its own folder, so each host keeps its settings, key and log apart.
Host::Host (const std::filesystem::path& folder, const std::string& serviceUrl,
            const std::vector<std::string>& extraArguments, const std::string& homeName,
            const std::string& plantedStudioId, int)
    : home (folder / homeName)
{
    const auto settings = home / ".config" / "OrvanePelko";
    std::filesystem::create_directories (settings);
    // The planted id must be on disk before the host starts so that it loads it instead of getting
    // a new one.
    if (! plantedStudioId.empty())
        std::ofstream (settings / "studio_id.txt") << plantedStudioId << "\n";
    std::vector<std::string> arguments{ORVANE_HEADLESS_HOST_BINARY,
                                       "--service-url",
                                       serviceUrl,
                                       "--ca-file",
                                       TestCertificates::get().caFile.string(),
                                       "--stun-host",
                                       "stun.orvane.invalid",
                                       "--plain-status",
                                       "--verbose"};
    arguments.insert (arguments.end(), extraArguments.begin(), extraArguments.end());
    process = std::make_unique<ChildProcess> (arguments,
                                              std::map<std::string, std::string>{{"HOME", home.string()}});
    // A fresh host prints its listen link; the studio id is the text after the last slash, e.g.
    // ".../listen/abc123" gives "abc123".
    if (plantedStudioId.empty())
    {
        const std::string prefix = "Listen link: ";
        const auto line = process->waitForLine (prefix, startTimeout);
        if (! line)
            throw std::runtime_error ("the host printed no listen link:\n" + output());
        listenLink = line->substr (line->find (prefix) + prefix.size());
        studioId = listenLink.substr (listenLink.rfind ('/') + 1);
    }
    else
    {
        // A host with a planted id is not waited on for a listen link; the line naming the studio
        // id's source shows it has loaded the id.
        if (! process->waitForLine ("studioId source:", startTimeout))
            throw std::runtime_error ("the host did not load its studio id:\n" + output());
        studioId = plantedStudioId;
    }
    // The studio's key, which the test needs to read the studio's listener table as the studio does.
    studioKey = readFile (settings / "studio_key.txt");
    // Trailing whitespace and newlines are trimmed so the key can go straight into an X-Studio-Key
    // header; a file of only whitespace becomes empty, since npos plus one wraps to 0.
    studioKey.erase (studioKey.find_last_not_of ("\r\n \t") + 1);
}

// Searches from nextLine and moves it just past the matching line, so waiting again for the same
// text needs a newer line; on timeout the cursor stays put.
bool Host::waitForStatus (const std::string& text, std::chrono::milliseconds timeout)
{
    std::size_t at = 0;
    if (! process->waitForLine (text, timeout, nextLine, &at))
        return false;
    nextLine = at + 1;
    return true;
}

// waitForLine matches text within a line, so this loop consumes each such line until one equals
// the whole expected line, giving each try only the time left, clamped at zero.
bool Host::waitForExactStatus (const std::string& line, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (
            deadline - std::chrono::steady_clock::now());
        std::size_t at = 0;
        const auto found = process->waitForLine (line, std::max (left, 0ms), nextLine, &at);
        if (! found)
            return false;
        nextLine = at + 1;
        if (*found == line)
            return true;
    }
}

int Host::countLines (const std::string& text)
{
    int count = 0;
    // Counts every line containing the text from the start of output, without waiting and without
    // moving nextLine; each match writes its index into line and the loop resumes after it.
    for (std::size_t line = 0; process->waitForLine (text, 0ms, line, &line); ++line)
        ++count;
    return count;
}

std::string Host::output()
{
    // The plug-in's own log file is appended because it is separate from what the process prints.
    return process->output() + "\n--- plug-in log ---\n" +
           readFile (home / ".config" / "OrvanePelko" / "orvane_pelko.log");
}

// ---------------------------------------------------------------------------------------------------------

bool waitForTones (HeadlessBrowser& browser, std::chrono::milliseconds timeout, std::size_t fromMessage)
{
    // Rechecks every 100 ms each console message from fromMessage onward; callers pass
    // messageCount() to ignore tones heard before some event.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t next = fromMessage;
    while (std::chrono::steady_clock::now() < deadline)
    {
        while (next < browser.messageCount())
            if (auto message = browser.waitForConsole ("", 0ms, next++); message && pageHearsTones (*message))
                return true;
        std::this_thread::sleep_for (100ms);
    }
    return false;
}

HeadlessBrowser::Options listenerBrowserOptions()
{
    return {HeadlessBrowser::Kind::Chromium, TestCertificates::get().caFile,
            TestCertificates::get().certFile};
}

std::unique_ptr<HeadlessBrowser> openListener (const std::string& listenLink)
{
    return HeadlessBrowser::openLoggingPage (listenLink + "?debug", listenerBrowserOptions(), pageQuietLimit);
}

PageReadings readPage (HeadlessBrowser& page, std::size_t fromMessage)
{
    PageReadings result;
    for (std::size_t i = fromMessage; i < page.messageCount(); ++i)
    {
        const auto message = page.waitForConsole ("", 0ms, i);
        if (! message)
            continue;
        // Only "audio left=" lines are readings; packet, loss and concealment fields are parsed
        // when present and otherwise keep their initial values, e.g. " packets=1200 lost=3" sets
        // 1200 and 3.
        if (message->find ("audio left=") != std::string::npos)
        {
            ++result.readings;
            result.hearingTones += pageHearsTones (*message) ? 1 : 0;
            if (const auto at = message->find (" packets="); at != std::string::npos)
                std::sscanf (message->c_str() + at, " packets=%ld lost=%ld", &result.packets, &result.lost);
            if (const auto at = message->find (" concealed="); at != std::string::npos)
                std::sscanf (message->c_str() + at, " concealed=%ld samples=%ld", &result.concealedSamples,
                             &result.samples);
        }
        else if (message->find ("connection ") != std::string::npos ||
                 message->find ("joining again") != std::string::npos ||
                 message->find ("joined as") != std::string::npos)
        {
            result.connectionEvents.push_back (*message);
        }
    }
    return result;
}

long residentKilobytes (int pid)
{
    std::ifstream status ("/proc/" + std::to_string (pid) + "/status");
    std::string line;
    while (std::getline (status, line))
        if (line.rfind ("VmRSS:", 0) == 0)
            return std::atol (line.c_str() + 6);
    return -1;
}

Table readTable (const HttpsClient& client, const std::string& studioId)
{
    Table table;
    const auto reply = client.get ("/session/" + studioId);
    table.body = reply.body;
    // A reply without a listeners object gives zero rows, but the body is still kept for failure
    // messages.
    const Json listeners = reply.json()["listeners"];
    if (! listeners.is_object())
        return table;
    for (const auto& [id, row] : listeners.items())
    {
        ++table.rows;
        // A row counts as listening only if both flags are true; a missing flag counts as false.
        if (row.value ("hasAnswer", false) && row.value ("listening", false))
            ++table.answeredAndListening;
    }
    return table;
}

// Polls every 250 ms and returns the last table even on timeout, so callers can assert on its
// counts and print its body.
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

// ---------------------------------------------------------------------------------------------------------

NftTable::NftTable (std::filesystem::path folderToUse, std::string tableName)
    : folder (std::move (folderToUse)), name (std::move (tableName))
{
}

// The table is deleted only if load succeeded, so a failed test setup leaves no stray rules and
// deletes nothing it never made.
NftTable::~NftTable()
{
    if (loaded)
        std::system (("nft delete table inet " + name + " 2>/dev/null").c_str());
}

void NftTable::load (const std::string& chains)
{
    const auto rules = folder / (name + ".nft");
    std::ofstream out (rules);
    // When reloading, the file starts by deleting the old table, so nft -f swaps the rules in one
    // batch.
    if (loaded)
        out << "delete table inet " << name << "\n";
    out << "table inet " << name << " {\n" << chains << "}\n";
    // Closing flushes the rules to disk before nft reads the file.
    out.close();
    if (std::system (("nft -f '" + rules.string() + "'").c_str()) != 0)
        throw std::runtime_error ("nft could not load " + rules.string() + " (is nftables installed?)");
    loaded = true;
}

// Lists the table and returns the packet count of the last counter line that contains ruleText, or
// -1 if none matches or nft cannot be run.
long NftTable::counted (const std::string& ruleText) const
{
    FILE* listing = ::popen (("nft list table inet " + name).c_str(), "r");
    if (listing == nullptr)
        return -1;
    char line[512];
    long packets = -1;
    while (std::fgets (line, sizeof line, listing) != nullptr)
        if (const char* counter = std::strstr (line, "counter packets ");
            counter != nullptr && std::strstr (line, ruleText.c_str()) != nullptr)
            packets = std::atol (counter + std::strlen ("counter packets "));
    ::pclose (listing);
    return packets;
}
std::string randomLossRules (int percent)
{
    // numgen random mod 100 yields 0 to 99, so with percent 5 the values 0 to 4 drop about 5 in
    // 100 incoming UDP datagrams; the "delivered" rule only counts, and its comment, like "lost",
    // lets counted find it.
    return "  chain input {\n"
           "    type filter hook input priority 0; policy accept;\n"
           "    meta l4proto udp numgen random mod 100 < " +
           std::to_string (percent) +
           " counter drop comment \"lost\"\n"
           "    meta l4proto udp counter comment \"delivered\"\n"
           "  }\n";
}

std::string transcripts (Host& host, ListeningService& service)
{
    return "--- host ---\n" + host.output() + "\n--- service ---\n" + service.log();
}
} // namespace e2e
