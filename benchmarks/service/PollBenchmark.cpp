// The plug-in's listener poll against the listening service, compared in the same run with nginx (Debian)
// serving a JSON file of the same size over TLS with the same certificate. Every request makes a new TCP
// and TLS connection, as the plug-in's libcurl requests do. The service holds 1000 sessions of 8 answered
// listeners each while it is measured; its resident memory in that state is reported too. A second instance
// of the service keeps the same sessions in Redis (a redis-server on a unix socket, append-only file with
// fsync every second, as scripts/cluster.sh runs it) and is measured in the same run.
//
// Targets: the service serves at least half of nginx's request rate, and stays under 200 MiB resident; with
// Redis it serves at least half of its own rate with the in-memory store.
// Run: build-*/benchmarks/service/orvane_service_poll_benchmark (as root or as a user that may run nginx).

#include "Json.h"
#include "RedisClient.h"
#include "support/ChildProcess.h"

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// 1000 sessions of 8 listeners make 8000 answered listeners and 1000 distinct poll paths.
constexpr int sessionCount = 1000;
constexpr int listenersPerSession = 8;
/** The studio key of every session of the benchmark (a key binds one studio id each; one key may serve many).
 */
const std::string studioKey (64, 'b');

using orvane::service::Json;

//==============================================================================================================
// Processes and files

using testsupport::ChildProcess;

/** Resident memory of a process in MiB, from /proc. */
double residentMiB (pid_t pid)
{
    // VmRSS is given in kB, so a line "VmRSS:   204800 kB" parses as 204800 and returns 200.0 MiB.
    // Returns 0 if the file or the line is missing, for example after the process has ended.
    std::ifstream status ("/proc/" + std::to_string (pid) + "/status");
    std::string line;
    while (std::getline (status, line))
        if (line.rfind ("VmRSS:", 0) == 0)
            return std::stod (line.substr (6)) / 1024.0;
    return 0;
}

std::filesystem::path makeTempFolder()
{
    // mkdtemp replaces the trailing XXXXXX in place, so the string then holds the name of the
    // folder it created.
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-poll-bench-XXXXXX").string();
    if (::mkdtemp (pattern.data()) == nullptr)
        throw std::runtime_error ("cannot create a temporary folder");
    return pattern;
}

void writeFile (const std::filesystem::path& path, const std::string& text)
{
    // Truncates any file already at the path; a failed write is not reported.
    std::ofstream (path) << text;
}

//==============================================================================================================
// The load client: one new TLS connection per request.

class TlsRequester
{
public:
    // Each requester owns one client context, and copying is deleted so the context is freed
    // exactly once.
    explicit TlsRequester (const std::filesystem::path& caFile) : context (SSL_CTX_new (TLS_client_method()))
    {
        // With SSL_VERIFY_PEER and only the test authority loaded, a handshake fails unless the
        // server's chain leads to that authority.
        SSL_CTX_set_verify (context, SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_load_verify_locations (context, caFile.c_str(), nullptr) != 1)
            throw std::runtime_error ("cannot load the test authority");
        // No session cache: every connection is a full handshake, like the plug-in's separate libcurl
        // handles.
        SSL_CTX_set_session_cache_mode (context, SSL_SESS_CACHE_OFF);
    }
    ~TlsRequester() { SSL_CTX_free (context); }
    TlsRequester (const TlsRequester&) = delete;
    TlsRequester& operator= (const TlsRequester&) = delete;

    /** GETs the path on 127.0.0.1:port; true for a complete 200 reply. */
    bool get (int port, const std::string& path)
    {
        // Opens a new socket on each call, so every request pays for a TCP connect and a full TLS
        // handshake.
        const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Closing with a reset leaves no TIME_WAIT entry behind, so a long run cannot run out of ports.
        const linger abortive{1, 0};
        ::setsockopt (fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Port in network byte order; the address is 127.0.0.1.
        address.sin_port = htons (static_cast<uint16_t> (port));
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        bool ok = false;
        if (::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof address) == 0)
        {
            SSL* ssl = SSL_new (context);
            SSL_set_fd (ssl, fd);
            // SNI and the checked hostname are both localhost, so SSL_connect succeeds only if the
            // certificate names localhost.
            SSL_set_tlsext_host_name (ssl, "localhost");
            SSL_set1_host (ssl, "localhost");
            // ok stays false if the connect, the handshake or the exchange fails; callers count
            // all three the same way.
            if (SSL_connect (ssl) == 1)
                ok = exchange (ssl, path);
            SSL_free (ssl);
        }
        ::close (fd);
        // Empties this thread's OpenSSL error queue, so a failed request leaves nothing for the
        // next request on the same thread.
        ERR_clear_error();
        return ok;
    }

private:
    // Sends one request, then reads until the whole body has arrived, taking the body length from
    // Content-Length.
    static bool exchange (SSL* ssl, const std::string& path)
    {
        // The plug-in proves its studio's key on every request about its session.
        const std::string request =
            "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\n" +
            (path.starts_with ("/session/") ? "X-Studio-Key: " + studioKey + "\r\n" : "") + "\r\n";
        // A failed write, such as after the server reset the connection, counts as a failed
        // request.
        if (SSL_write (ssl, request.data(), static_cast<int> (request.size())) <= 0)
            return false;
        std::string reply;
        char buffer[4096];
        std::size_t expected = std::string::npos;
        // expected is unknown until the end of the header has been seen; after that it holds the
        // total size of the reply.
        while (expected == std::string::npos || reply.size() < expected)
        {
            const int got = SSL_read (ssl, buffer, sizeof buffer);
            if (got <= 0)
                return false;
            reply.append (buffer, static_cast<std::size_t> (got));
            // Searches the whole reply after each read, because the blank line may be split across
            // two reads.
            const auto headerEnd = reply.find ("\r\n\r\n");
            if (expected == std::string::npos && headerEnd != std::string::npos)
            {
                auto at = reply.find ("Content-Length: ");
                if (at == std::string::npos)
                    at = reply.find ("content-length: ");
                // Fails for a reply whose header has no Content-Length, such as a chunked one, and
                // for one where that text appears only in the body.
                if (at == std::string::npos || at > headerEnd)
                    return false;
                // Total = header bytes + the four bytes of the blank line + the body. For example,
                // a header ending at offset 150 with Content-Length: 600 gives 754.
                expected = headerEnd + 4 + std::stoul (reply.substr (at + 16));
            }
        }
        // Only a status line starting with HTTP/1.1 200 counts as success; the body itself is not
        // checked.
        return reply.rfind ("HTTP/1.1 200", 0) == 0;
    }

    // Created in the constructor and freed in the destructor.
    SSL_CTX* context;
};

//==============================================================================================================
// The two servers, and the sessions the service holds while it is measured.

std::string studioIdOf (int index)
{
    // The 24-character fixed prefix, 12 digits and the terminator fit in 40 bytes.
    char text[40];
    // The index is zero-padded to 12 digits, so index 7 ends in 000000000007 and each of the 1000
    // sessions gets its own id.
    std::snprintf (text, sizeof text, "b3c4d5e6-0000-4000-8000-%012d", index);
    return text;
}

std::string offerSdp()
{
    // A fixed offer body sent for every listener; nothing in this file connects to the addresses
    // it names.
    std::string sdp =
        "v=0\r\no=rtc 2730946211 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
        "a=msid-semantic:WMS *\r\na=setup:actpass\r\na=ice-ufrag:Ze4M\r\n"
        "a=ice-pwd:rIOfVqk4KJ6uBh0dbyt2cT\r\na=ice-options:ice2,trickle\r\n"
        "a=fingerprint:sha-256 "
        "5E:0A:47:1D:62:93:7B:30:AF:16:C1:58:E2:94:0B:77:3D:EE:21:9C:04:B8:6A:51:F3:2D:80:C6:19:7F:A4:E5\r\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=sendonly\r\n"
        "a=ssrc:1 cname:orvane\r\na=ssrc:1 msid:stream audio\r\na=rtcp-mux\r\n"
        "a=rtpmap:111 opus/48000/2\r\n"
        "a=fmtp:111 stereo=1;sprop-stereo=1;minptime=20;maxaveragebitrate=96000;useinbandfec=1;cbr=0;"
        "maxplaybackrate=48000\r\n";
    for (int i = 0; i < 3; ++i)
        sdp += "a=candidate:" + std::to_string (i + 1) + " 1 UDP 2122317823 10.200.0." +
               std::to_string (i + 1) + " 5" + std::to_string (1000 + i) + " typ host\r\n";
    return sdp + "a=end-of-candidates\r\n";
}

std::string answerSdp()
{
    std::string sdp =
        "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
        "a=extmap-allow-mixed\r\na=msid-semantic: WMS\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
        "c=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:8Gk2\r\n"
        "a=ice-pwd:3vXq8cK0t1mWzLhYb9Qp2RsN\r\na=ice-options:trickle\r\n"
        "a=fingerprint:sha-256 "
        "A1:B2:C3:D4:E5:F6:07:18:29:3A:4B:5C:6D:7E:8F:90:01:12:23:34:45:56:67:78:89:9A:AB:BC:CD:DE:EF:F0\r\n"
        "a=setup:active\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n"
        "a=rtcp-fb:111 transport-cc\r\na=fmtp:111 minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1\r\n";
    // Four host candidates on ports 40000 to 40003; unlike the offer, no end-of-candidates line
    // follows them.
    for (int i = 0; i < 4; ++i)
        sdp += "a=candidate:" + std::to_string (1000 + i) + " 1 udp 2122260223 10.200.0.2 " +
               std::to_string (40000 + i) + " typ host generation 0 network-id 1\r\n";
    return sdp;
}

// Starts every server the benchmarks poll and fills them before any benchmark runs. Members are
// initialised in declaration order, so folder exists before caFile is built from it. All three
// ports are chosen before any process starts.
struct Environment
{
    std::filesystem::path folder = makeTempFolder();
    std::filesystem::path caFile = folder / "certs" / "ca.crt";
    int nginxPort = testsupport::freeLoopbackPort();
    int servicePort = testsupport::freeLoopbackPort();
    int redisServicePort = testsupport::freeLoopbackPort();
    std::unique_ptr<ChildProcess> nginx;
    std::unique_ptr<ChildProcess> service;
    std::unique_ptr<ChildProcess> redis;
    std::unique_ptr<ChildProcess> redisService;
    std::vector<std::string> pollPaths;
    double redisMiBEmpty = 0;
    double redisMiBLoaded = 0;
    double serviceMiBIdle = 0;
    double serviceMiBLoaded = 0;
    double populateSeconds = 0;

    Environment()
    {
        const std::string certs = (folder / "certs").string();
        // Runs the script that writes the test authority, the server certificate and its key into
        // certs; its output is discarded, and a non-zero exit aborts setup.
        if (std::system ((std::string (ORVANE_MAKE_CERTS_SCRIPT) + " '" + certs + "' > /dev/null").c_str()) !=
            0)
            throw std::runtime_error ("make-certs.sh failed");
        startService (certs);
        populate (servicePort);
        // Read before Redis and the second instance start, so this is the memory of the in-memory
        // store holding all sessions.
        serviceMiBLoaded = residentMiB (service->pid());
        startRedis();
        // Read before the Redis-backed instance stores anything; it is the baseline for the
        // per-session figure that main prints.
        redisMiBEmpty = redisUsedMiB();
        redisService = startInstance (certs, redisServicePort, {"--store", "unix://" + redisSocket()});
        // Both populate calls create the same studio ids, so clearing first keeps one copy of each
        // path instead of 2000 entries.
        pollPaths.clear();
        populate (redisServicePort);
        redisMiBLoaded = redisUsedMiB();
        // Started last, because the table nginx serves is read from the in-memory instance through
        // pollPaths.
        startNginx (certs);
    }

    ~Environment()
    {
        // Both HTTP servers stop before redis-server, so the Redis-backed instance stops before
        // its store does. The temporary folder is then removed, ignoring errors.
        nginx.reset();
        service.reset();
        redisService.reset();
        redis.reset();
        std::error_code ignored;
        std::filesystem::remove_all (folder, ignored);
    }

    std::unique_ptr<ChildProcess> startInstance (const std::string& certs, int port,
                                                 std::vector<std::string> extra = {})
    {
        // Each instance gets its own data folder, named after its port. Rate limits are passed as
        // 0 and both session caps as 2000, twice sessionCount. The long timeouts keep the sessions
        // alive through the measurement.
        std::vector<std::string> arguments{
            ORVANE_SERVICE_BINARY, "--port", std::to_string (port), "--cert", certs + "/server.crt", "--key",
            certs + "/server.key", "--data-dir", (folder / ("data-" + std::to_string (port))).string(),
            "--rate-limit", "0", "--max-sessions", "2000", "--max-sessions-per-address", "2000",
            "--max-listeners-per-address", "8", "--binding-rate-limit", "0",
            // The sessions are made once and must outlive the measurement.
            "--listener-timeout", "3600", "--session-timeout", "86400"};
        // extra goes last, for example the --store option of the Redis-backed instance.
        arguments.insert (arguments.end(), extra.begin(), extra.end());
        auto instance = std::make_unique<ChildProcess> (arguments);
        // Returns only once /version answers 200 over TLS; if it never does, waitForPort throws.
        waitForPort (port, "/version");
        return instance;
    }

    void startService (const std::string& certs)
    {
        service = startInstance (certs, servicePort);
        // Read just after start, before any session exists.
        serviceMiBIdle = residentMiB (service->pid());
    }

    std::string redisSocket() const { return (folder / "redis.sock").string(); }

    void startRedis()
    {
        std::filesystem::create_directories (folder / "redis");
        // --port 0 leaves redis-server listening on the unix socket only. --save "" turns
        // snapshots off, so persistence is the append-only file alone. --daemonize no keeps it in
        // the foreground as our child.
        redis = std::make_unique<ChildProcess> (std::vector<std::string>{
            "/usr/bin/redis-server", "--port", "0", "--unixsocket", redisSocket(), "--unixsocketperm", "700",
            "--dir", (folder / "redis").string(), "--save", "", "--appendonly", "yes", "--appendfsync",
            "everysec", "--daemonize", "no"});
        // Waits up to 20 seconds for the ready line; otherwise the server's output goes into the
        // error message.
        if (! redis->waitForLine ("ready to accept connections", std::chrono::seconds (20)))
            throw std::runtime_error ("redis-server did not start: " + redis->output());
    }

    /** Redis's own count of the memory its data takes (used_memory), MiB. */
    double redisUsedMiB() const
    {
        orvane::service::RedisClient client (*orvane::service::RedisTarget::parse (redisSocket()));
        auto info = client.command ({"INFO", "memory"});
        if (! info)
            return 0;
        // The colon in the search skips used_memory_rss and the other used_memory_ fields. The
        // value is in bytes, so 41943040 becomes 40.0 MiB. Returns 0 if the command fails or the
        // field is missing.
        const auto at = info->text.find ("used_memory:");
        return at == std::string::npos ? 0 : std::stod (info->text.substr (at + 12)) / (1024.0 * 1024.0);
    }

    /** 1000 sessions, each with 8 listeners that were offered, answered and are listening. */
    void populate (int port)
    {
        const auto started = std::chrono::steady_clock::now();
        // All setup requests share one kept-alive connection, unlike the measured polls, so setup
        // does not pay a handshake per request.
        httplib::SSLClient client ("127.0.0.1", port);
        client.set_ca_cert_path (caFile.c_str());
        client.enable_server_certificate_verification (true);
        client.set_keep_alive (true);
        client.set_tcp_nodelay (true);
        // The same offer body is used for every listener, with no candidates and bufferMs 0.
        const std::string offer =
            Json{{"offer", offerSdp()}, {"iceCandidates", Json::array()}, {"bufferMs", 0}}.dump();
        const std::string answer = answerSdp();

        // Any reply other than 200 aborts setup and names the failing path. Requests under
        // /session/ carry the studio key, as in exchange.
        auto post = [&] (const std::string& path, const std::string& body, httplib::Headers headers = {})
        {
            if (path.starts_with ("/session/"))
                headers.emplace ("X-Studio-Key", studioKey);
            auto reply = client.Post (path.c_str(), headers, body, "application/json");
            if (! reply || reply->status != 200)
                throw std::runtime_error ("populating the service failed at " + path);
            return Json::parse (reply->body);
        };
        // Each session takes 1 + 8 × 5 = 41 requests, 41,000 in all, and the whole loop is timed
        // into populateSeconds.
        for (int s = 0; s < sessionCount; ++s)
        {
            const std::string studio = studioIdOf (s);
            // Creates the session for this studio id before any listener joins it.
            post ("/session/control-token", Json{{"studioId", studio}}.dump());
            for (int l = 0; l < listenersPerSession; ++l)
            {
                const auto joined = post ("/listen/" + studio + "/join", "{}");
                const std::string id = joined["listenerId"];
                // On its own requests below, the listener uses the key it got back from join.
                const httplib::Headers key{{"X-Listener-Key", joined["listenerKey"]}};
                post ("/session/" + studio + "/listener/" + id + "/offer", offer);
                // Reads the state to learn offerSeq, which the answer must quote.
                auto state = client.Get (("/listen/" + studio + "/" + id + "/state").c_str(), key);
                const auto seq = Json::parse (state->body)["offerSeq"].get<std::uint64_t>();
                post ("/listen/" + studio + "/" + id + "/answer",
                      Json{{"offerSeq", seq},
                           {"answer", answer},
                           {"candidates", Json::array ({"candidate:1 1 udp 1 10.200.0.2 40000 typ host"})}}
                          .dump(),
                      key);
                // Marks the listener as listening, the last of its five steps.
                post ("/listen/" + studio + "/" + id + "/listening", R"({"listening":true})", key);
            }
            // One poll path per session, each a listener table the load client fetches.
            pollPaths.push_back ("/session/" + studio);
        }
        populateSeconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
    }

    /** nginx serves one listener table of the service, byte for byte, as a static file. */
    void startNginx (const std::string& certs)
    {
        httplib::SSLClient client ("127.0.0.1", servicePort);
        client.set_ca_cert_path (caFile.c_str());
        client.enable_server_certificate_verification (true);
        // The first session's table, read with the studio key.
        auto table = client.Get (pollPaths.front().c_str(), httplib::Headers{{"X-Studio-Key", studioKey}});
        if (! table || table->status != 200)
            throw std::runtime_error ("cannot read a listener table");
        writeFile (folder / "table.json", table->body);
        // Kept so main can print the size that both servers send.
        tableBytes = table->body.size();

        const std::string f = folder.string();
        // Runs nginx in the foreground with a master process and one worker per core, and with no
        // access log. Every temporary and pid path points into the folder; user root is set only
        // when running as root. A single exact location serves table.json as JSON.
        writeFile (folder / "nginx.conf",
                   "daemon off;\nmaster_process on;\nworker_processes auto;\n" +
                       std::string (::geteuid() == 0 ? "user root;\n" : "") + "pid " + f +
                       "/nginx.pid;\nerror_log " + f +
                       "/nginx-error.log;\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n" +
                       "  client_body_temp_path " + f + "/tmp;\n  proxy_temp_path " + f + "/tmp;\n" +
                       "  fastcgi_temp_path " + f + "/tmp;\n  uwsgi_temp_path " + f +
                       "/tmp;\n  scgi_temp_path " + f +
                       "/tmp;\n  server {\n    listen 127.0.0.1:" + std::to_string (nginxPort) + " ssl;\n" +
                       "    ssl_certificate " + certs + "/server.crt;\n    ssl_certificate_key " + certs +
                       "/server.key;\n    location = /table.json {\n      default_type application/json;\n" +
                       "      alias " + f + "/table.json;\n    }\n  }\n}\n");
        std::filesystem::create_directories (folder / "tmp");
        // -p and -e also place the prefix and the early error log in the folder.
        nginx = std::make_unique<ChildProcess> (std::vector<std::string>{
            "/usr/sbin/nginx", "-p", f, "-e", f + "/nginx-error.log", "-c", f + "/nginx.conf"});
        waitForPort (nginxPort, "/table.json");
    }

    // Up to 200 tries 25 ms apart, about five seconds plus request time. The error carries the
    // service's and nginx's output if they were started.
    void waitForPort (int port, const std::string& path)
    {
        TlsRequester requester (caFile);
        for (int i = 0; i < 200; ++i)
        {
            if (requester.get (port, path))
                return;
            std::this_thread::sleep_for (std::chrono::milliseconds (25));
        }
        throw std::runtime_error ("nothing answers on port " + std::to_string (port) + ": " +
                                  (service ? service->output() : std::string()) + " " +
                                  (nginx ? nginx->output() : std::string()));
    }

    std::size_t tableBytes = 0;
};

// main sets this for the whole benchmark run and clears it afterwards; the benchmark threads read
// it.
Environment* environment = nullptr;

void runPolls (benchmark::State& state, int port, bool rotatePaths)
{
    // Each of the 8 benchmark threads builds its own requester and generator, so no two threads
    // share an OpenSSL context.
    TlsRequester requester (environment->caFile);
    // Seeded with the thread index plus one, so each thread walks the paths in its own order and
    // every run repeats that order.
    std::minstd_rand random (static_cast<unsigned> (state.thread_index() + 1));
    std::size_t failures = 0;
    for (auto _ : state)
    {
        // When rotating, each request fetches one of the 1000 session tables at random; nginx
        // always serves its single file.
        const std::string& path = rotatePaths
                                      ? environment->pollPaths[random() % environment->pollPaths.size()]
                                      : std::string ("/table.json");
        if (! requester.get (port, path))
            ++failures;
    }
    // Items per second is the figure RateReporter collects for the comparison.
    state.SetItemsProcessed (state.iterations());
    // Any failed request marks the run as an error, which keeps its rate out of the comparison.
    if (failures > 0)
        state.SkipWithError ((std::to_string (failures) + " requests failed").c_str());
}

void BM_NginxStaticTable (benchmark::State& state)
{
    runPolls (state, environment->nginxPort, false);
}
void BM_ServiceListenerPoll (benchmark::State& state)
{
    runPolls (state, environment->servicePort, true);
}
void BM_RedisServiceListenerPoll (benchmark::State& state)
{
    runPolls (state, environment->redisServicePort, true);
}

// Eight client threads each, the rate taken from wall time, each benchmark running at least five
// seconds.
BENCHMARK (BM_NginxStaticTable)->Threads (8)->UseRealTime()->MinTime (5.0);
BENCHMARK (BM_ServiceListenerPoll)->Threads (8)->UseRealTime()->MinTime (5.0);
BENCHMARK (BM_RedisServiceListenerPoll)->Threads (8)->UseRealTime()->MinTime (5.0);

/** The console report, plus the request rate of each benchmark for the comparison at the end. */
class RateReporter : public benchmark::ConsoleReporter
{
public:
    // Uses colour only when the report goes to a terminal.
    RateReporter() : ConsoleReporter (::isatty (STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns (const std::vector<Run>& runs) override
    {
        // function_name is the bare benchmark name without the thread suffix, so main can look it
        // up by name. Runs with an error are skipped, and a later run of the same name replaces
        // the earlier rate.
        for (const auto& run : runs)
            if (auto it = run.counters.find ("items_per_second");
                it != run.counters.end() && ! run.error_occurred)
                rates[run.run_name.function_name] = it->second.value;
        ConsoleReporter::ReportRuns (runs);
    }

    std::map<std::string, double> rates;
};
} // namespace

int main (int argc, char** argv)
{
    // A write to a connection the server has already reset then fails with an error instead of
    // killing the process.
    std::signal (SIGPIPE, SIG_IGN);
    benchmark::Initialize (&argc, argv);
    try
    {
        // All setup happens before any benchmark runs; any exception it throws ends the program
        // with status 1.
        Environment env;
        environment = &env;
        std::printf (
            "service: %d sessions x %d listeners made in %.1f s; resident %.1f MiB idle, %.1f MiB loaded\n",
            sessionCount, listenersPerSession, env.populateSeconds, env.serviceMiBIdle, env.serviceMiBLoaded);
        std::printf ("listener table: %zu bytes, served by both\n", env.tableBytes);

        RateReporter reporter;
        benchmark::RunSpecifiedBenchmarks (&reporter);
        // Read after the run, for the memory target.
        const double afterMiB = residentMiB (env.service->pid());
        environment = nullptr;

        // operator[] yields 0 for a benchmark that reported no rate, which skips the comparisons
        // below.
        const double nginxRate = reporter.rates["BM_NginxStaticTable"];
        const double serviceRate = reporter.rates["BM_ServiceListenerPoll"];
        if (nginxRate > 0 && serviceRate > 0)
        {
            const double ratio = serviceRate / nginxRate;
            std::printf ("\nrequests/s, new TLS connection each: nginx %.0f, service %.0f; ratio %.2f "
                         "(target >= 0.50) %s\n",
                         nginxRate, serviceRate, ratio, ratio >= 0.5 ? "met" : "MISSED");
        }
        const double redisRate = reporter.rates["BM_RedisServiceListenerPoll"];
        if (serviceRate > 0 && redisRate > 0)
        {
            const double ratio = redisRate / serviceRate;
            std::printf (
                "requests/s with the Redis store %.0f, in-memory store %.0f; ratio %.2f (target >= 0.50) "
                "%s\n",
                redisRate, serviceRate, ratio, ratio >= 0.5 ? "met" : "MISSED");
        }
        // Per-session cost from the two Redis readings. For example, 40 MiB more gives 40 × 1024 /
        // 1000 = 40.96 KiB.
        std::printf ("Redis memory: %.1f MiB empty, %.1f MiB with the sessions: %.1f KiB per session of %d "
                     "answered listeners\n",
                     env.redisMiBEmpty, env.redisMiBLoaded,
                     (env.redisMiBLoaded - env.redisMiBEmpty) * 1024.0 / sessionCount, listenersPerSession);
        std::printf ("service resident memory after the run: %.1f MiB (target < 200 MiB) %s\n", afterMiB,
                     afterMiB < 200 ? "met" : "MISSED");
    }
    catch (const std::exception& error)
    {
        std::fprintf (stderr, "poll benchmark: %s\n", error.what());
        // benchmark::Shutdown is not called on this path.
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}
