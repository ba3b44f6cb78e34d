// The service binary under attacks that need a network of the test's own (scripts/netns-run.sh): hundreds of
// open listener pages beside idle sockets and trickled TLS handshakes, and one IPv6 /64 trying to fill the
// session table. The studio's poll and a new page's join must still be answered in time.

#include "HeadlessBrowser.h"
#include "ServiceTestSupport.h"
#include "support/ChildProcess.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

using namespace orvane::service;
using namespace orvane::service::testing;
using namespace std::chrono_literals;
using testsupport::ChildProcess;

namespace
{
std::string loopbackAddress (int index)
{
    // 127.0.1.1 onwards: one address per page, so that per-address limits see separate visitors.
    return "127.0." + std::to_string (1 + index / 250) + "." + std::to_string (1 + index % 250);
}

// libcurl write callback that drops every byte. Returning size * count tells curl all of it was
// handled, since anything less aborts the transfer.
std::size_t discard (char*, std::size_t size, std::size_t count, void*)
{
    return size * count;
}

/** A listener page: joins, then polls its state once a second over one kept connection, as browsers do. */
class PollingPage
{
public:
    // The source address becomes curl's interface string "host!<address>". Curl then binds to that
    // address instead of looking for an interface by that name.
    PollingPage (std::string base, std::string caFile, std::string source, std::string studio)
        : baseUrl (std::move (base)), ca (std::move (caFile)), interface ("host!" + source),
          studioId (std::move (studio))
    {
    }

    ~PollingPage() { stop(); }

    // Keeps the listener id and key from the reply, both empty when the reply lacks them. Polling
    // only makes sense after a join that returned true.
    bool join (const HttpsClient& client)
    {
        const auto reply = client.post ("/listen/" + studioId + "/join", "{}");
        listenerId = reply.json().value ("listenerId", "");
        keyHeader = "X-Listener-Key: " + reply.json().value ("listenerKey", "");
        return reply.status == 200;
    }

    void start()
    {
        // The thread captures this, so the page must stay in place until stop joins it; the test
        // holds pages in unique_ptr for that.
        worker = std::thread ([this] { run(); });
    }

    // Only clears the flag, so every page can be told at once before each is joined; a worker
    // notices within about 100 ms.
    void requestStop() { running = false; }

    void stop()
    {
        running = false;
        if (worker.joinable())
            worker.join();
    }

    int successes() const { return ok.load(); }
    int failures() const { return failed.load(); }

private:
    // One curl handle is reused for every poll, so the connection stays open between requests. A
    // reply of 200 counts as a success; a transport error, the 5 s timeout or any other status
    // counts as a failure. The sleep runs in ten 100 ms steps so a stop is noticed quickly.
    void run()
    {
        CURL* curl = curl_easy_init();
        const std::string url = baseUrl + "/listen/" + studioId + "/" + listenerId + "/state";
        curl_slist* headers = curl_slist_append (nullptr, keyHeader.c_str());
        // Keeps curl from using signals for its timeouts, which matters with hundreds of threads
        // running transfers.
        curl_easy_setopt (curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt (curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt (curl, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt (curl, CURLOPT_INTERFACE, interface.c_str());
        curl_easy_setopt (curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt (curl, CURLOPT_TIMEOUT_MS, 5000L);
        curl_easy_setopt (curl, CURLOPT_WRITEFUNCTION, discard);
        while (running)
        {
            long status = 0;
            if (curl_easy_perform (curl) == CURLE_OK)
                curl_easy_getinfo (curl, CURLINFO_RESPONSE_CODE, &status);
            // status stays 0 when perform fails, so such a round lands in failed.
            ++(status == 200 ? ok : failed);
            for (int i = 0; i < 10 && running; ++i)
                std::this_thread::sleep_for (100ms);
        }
        curl_slist_free_all (headers);
        curl_easy_cleanup (curl);
    }

    const std::string baseUrl, ca, interface, studioId;
    std::string listenerId, keyHeader;
    std::thread worker;
    std::atomic<bool> running{true};
    std::atomic<int> ok{0}, failed{0};
};

// TCP connection from the given IPv4 source to the service on 127.0.0.1. Returns -1 when bind or
// connect fails, and callers keep -1 as a slot that is skipped on close or reopened.
int connectFrom (const std::string& source, int port)
{
    const int socket = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton (AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons (static_cast<std::uint16_t> (port));
    remote.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    if (::bind (socket, reinterpret_cast<sockaddr*> (&local), sizeof local) != 0 ||
        ::connect (socket, reinterpret_cast<sockaddr*> (&remote), sizeof remote) != 0)
    {
        ::close (socket);
        return -1;
    }
    return socket;
}

/** The bytes of a TLS ClientHello, made by OpenSSL into memory. */
std::string clientHello()
{
    // Memory BIOs take the place of a socket: SSL_connect gets no reply, so it stops after writing
    // the ClientHello into out. Those bytes are copied before freeing, and SSL_free also releases
    // both BIOs, which SSL_set_bio handed to ssl.
    SSL_CTX* context = SSL_CTX_new (TLS_client_method());
    SSL* ssl = SSL_new (context);
    BIO* in = BIO_new (BIO_s_mem());
    BIO* out = BIO_new (BIO_s_mem());
    SSL_set_bio (ssl, in, out);
    SSL_set_tlsext_host_name (ssl, "localhost");
    SSL_connect (ssl);
    char* data = nullptr;
    const long length = BIO_get_mem_data (out, &data);
    std::string hello (data, static_cast<std::size_t> (length));
    SSL_free (ssl);
    SSL_CTX_free (context);
    return hello;
}

/** Sockets that connect and send nothing, and sockets that send a ClientHello a byte at a time; those the
    service closes are opened again, as an attacker would. */
class SlowClients
{
public:
    SlowClients (int port, int idle, int trickling) : servicePort (port), hello (clientHello())
    {
        for (int i = 0; i < idle; ++i)
            idleSockets.push_back (connectFrom (i % 2 == 0 ? "127.0.9.1" : "127.0.9.2", port));
        for (int i = 0; i < trickling; ++i)
            tricklers.push_back ({connectFrom (source (i), port), 0});
        worker = std::thread ([this] { run(); });
    }

    // The worker is joined before any socket is closed, because until then it still sends on and
    // replaces tricklers.
    ~SlowClients()
    {
        running = false;
        worker.join();
        for (int socket : idleSockets)
            if (socket >= 0)
                ::close (socket);
        for (const auto& trickler : tricklers)
            if (trickler.socket >= 0)
                ::close (trickler.socket);
    }

    int reopened() const { return reopenedCount.load(); }

private:
    static std::string source (std::size_t index) { return index % 2 == 0 ? "127.0.9.3" : "127.0.9.4"; }

    // Each 100 ms round sends one more byte on every trickler. When the send fails, the socket
    // never opened, or the whole hello is gone, the socket is closed and reopened from the same
    // source, and the reopen is counted.
    void run()
    {
        while (running)
        {
            for (std::size_t i = 0; i < tricklers.size(); ++i)
            {
                auto& trickler = tricklers[i];
                // The order matters: send only runs on an open socket with bytes left.
                // MSG_NOSIGNAL turns a write to a closed connection into an error instead of
                // SIGPIPE.
                const bool sent =
                    trickler.socket >= 0 && trickler.sent < hello.size() &&
                    ::send (trickler.socket, hello.data() + trickler.sent, 1, MSG_NOSIGNAL) == 1;
                if (sent)
                {
                    ++trickler.sent;
                    continue;
                }
                if (trickler.socket >= 0)
                    ::close (trickler.socket);
                trickler = {connectFrom (source (i), servicePort), 0};
                ++reopenedCount;
            }
            std::this_thread::sleep_for (100ms);
        }
    }

    struct Trickler
    {
        int socket = -1;
        std::size_t sent = 0;
    };

    const int servicePort;
    const std::string hello;
    std::vector<int> idleSockets;
    std::vector<Trickler> tricklers;
    std::thread worker;
    std::atomic<bool> running{true};
    std::atomic<int> reopenedCount{0};
};

// Port 0 lets the service pick its own port, which announcedPort later reads; extra arguments
// follow the fixed ones.
ChildProcess startService (const TempFolder& folder, const std::vector<std::string>& extra = {})
{
    const auto& certificates = TestCertificates::get();
    std::vector<std::string> arguments{ORVANE_SERVICE_BINARY,
                                       "--port",
                                       "0",
                                       "--cert",
                                       certificates.certFile.string(),
                                       "--key",
                                       certificates.keyFile.string(),
                                       "--data-dir",
                                       folder.path().string()};
    arguments.insert (arguments.end(), extra.begin(), extra.end());
    return ChildProcess (arguments);
}

// Wall time of the call on the steady clock, cut to whole milliseconds.
std::chrono::milliseconds timed (const std::function<void()>& call)
{
    const auto started = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - started);
}
} // namespace

TEST (ServiceUnderLoad, ThePluginsPollAndANewPagesJoinAreAnsweredBesideOpenPagesAndSlowSockets)
{
    ASSERT_TRUE (insideTestNetwork()) << "this test runs only inside scripts/netns-run.sh";
    TempFolder folder;
    auto service = startService (folder);
    const int port = announcedPort (service, 20s);
    const std::string base = "https://localhost:" + std::to_string (port);
    const auto& certificates = TestCertificates::get();

    // 300 pages of 38 studios, each page at an address of its own, polling once a second.
    constexpr int pageCount = 300;
    // Worked: studio i / 8 puts pages 0 to 7 in load-studio-0 and pages 296 to 299 in
    // load-studio-37, so the last studio has four pages.
    std::vector<std::unique_ptr<PollingPage>> pages;
    for (int i = 0; i < pageCount; ++i)
        pages.push_back (std::make_unique<PollingPage> (base, certificates.caFile.string(),
                                                        loopbackAddress (i),
                                                        "load-studio-" + std::to_string (i / 8)));
    std::atomic<int> joined{0};
    {
        std::vector<std::thread> joiners;
        // Ten threads join in strides, thread t taking pages t, t+10 and so on. Each join uses a
        // fresh client from the page's own address, so the service sees 300 separate visitors.
        for (int t = 0; t < 10; ++t)
            joiners.emplace_back (
                [&, t]
                {
                    for (int i = t; i < pageCount; i += 10)
                        if (pages[static_cast<std::size_t> (i)]->join (
                                HttpsClient (base, certificates.caFile, loopbackAddress (i))))
                            ++joined;
                });
        for (auto& joiner : joiners)
            joiner.join();
    }
    // Polling starts only once every page holds a listener id and key.
    ASSERT_EQ (joined.load(), pageCount);
    for (auto& page : pages)
        page->start();
    // The 300 idle and 300 trickling sockets open while the pages already poll, and stay open
    // until slow is destroyed at the end of the test.
    SlowClients slow (port, 300, 300);

    // The studio polls with a new connection each time, as the plug-in does; new pages join.
    const auto studio =
        HttpsClient (base, certificates.caFile, "127.0.0.1").withHeaders ({studioKeyHeader()});
    std::chrono::milliseconds slowestPoll{0}, slowestJoin{0};
    for (int probe = 0; probe < 24; ++probe)
    {
        std::this_thread::sleep_for (500ms);
        slowestPoll = std::max (
            slowestPoll,
            timed ([&] { EXPECT_EQ (studio.get ("/session/load-studio-0").status, 200) << probe; }));
        const HttpsClient newPage (base, certificates.caFile, "127.0.8." + std::to_string (1 + probe));
        slowestJoin = std::max (
            slowestJoin,
            timed (
                [&]
                {
                    EXPECT_EQ (
                        newPage.post ("/listen/load-studio-new-" + std::to_string (probe) + "/join", "{}")
                            .status,
                        200)
                        << probe;
                }));
    }
    std::cout << "slowest studio poll " << slowestPoll.count() << " ms, slowest join " << slowestJoin.count()
              << " ms" << std::endl;
    // The plug-in gives up after 5 s (measured here: a few ms; the margin is for a busy machine under the
    // sanitizers). The old server made a fresh request wait 16 s behind 100 pages.
    EXPECT_LT (slowestPoll, 4s);
    EXPECT_LT (slowestJoin, 4s);

    // Two passes: every worker is told to stop before any is joined, so the joins do not wait on
    // each other's final sleep.
    int polls = 0, failedPolls = 0;
    for (auto& page : pages)
        page->requestStop();
    for (auto& page : pages)
    {
        page->stop();
        polls += page->successes();
        failedPolls += page->failures();
    }
    // Over about 12 s of probing each page should pass more than 6 times. The failure check allows
    // one failed poll per 100 successful ones, e.g. 36 for 3600.
    EXPECT_GT (polls, pageCount * 6) << "every page polled about once a second";
    EXPECT_LE (failedPolls * 100, polls) << "at most 1 % of page polls failed";
    // Counts every replaced trickler, whether its send failed or its hello was fully sent.
    EXPECT_GT (slow.reopened(), 0) << "the service closed trickled handshakes at their deadline";
    std::cout << polls << " page polls, " << failedPolls << " failed" << std::endl;
}

TEST (AttackFromOneSlash64, CannotFillTheSessionTable)
{
    ASSERT_TRUE (insideTestNetwork()) << "this test runs only inside scripts/netns-run.sh";
    // Addresses of two /64 networks on loopback, as a host with a whole /64 would have.
    for (const char* address : {"2001:db8:1:2::10/64", "2001:db8:1:2::11/64", "2001:db8:1:2::12/64",
                                "2001:db8:1:2::13/64", "2001:db8:1:3::20/64"})
        ASSERT_EQ (
            std::system (("ip -6 addr add " + std::string (address) + " dev lo nodad 2> /dev/null").c_str()),
            0);

    TempFolder folder;
    // The port is chosen here rather than announced, so readiness is found by polling /version
    // below.
    const int port = testsupport::freeLoopbackPort();
    auto service =
        startService (folder, {"--address", "::", "--port", std::to_string (port), "--rate-limit", "0"});
    const auto& certificates = TestCertificates::get();
    // The test certificate names ::1 too.
    const auto clientAt = [&] (const std::string& source)
    { return HttpsClient ("https://[::1]:" + std::to_string (port), certificates.caFile, source); };
    const std::string listenBase = "/listen/slash64-";

    // Wait for the service.
    bool serving = false;
    // Up to 250 tries 20 ms apart, about 5 s, before the test gives up and prints the service's
    // output.
    for (int i = 0; i < 250 && ! serving; ++i)
    {
        serving = clientAt ("::1").get ("/version").status == 200;
        if (! serving)
            std::this_thread::sleep_for (20ms);
    }
    ASSERT_TRUE (serving) << service.output();

    int opened = 0;
    // 40 joins to studios 1000 to 1039 from ::10 to ::13 in turn. Exactly 16 must succeed across
    // all four addresses, and every refusal must carry too_many_sessions.
    for (int i = 0; i < 40; ++i)
    {
        const std::string source = "2001:db8:1:2::1" + std::to_string (i % 4);
        const auto reply = clientAt (source).post (listenBase + std::to_string (1000 + i) + "/join", "{}");
        if (reply.status == 200)
            ++opened;
        else
            EXPECT_EQ (reply.error(), "too_many_sessions") << reply.body;
    }
    EXPECT_EQ (opened, 16) << "every address of the /64 counts as one";
    // An address in 2001:db8:1:3::/64 is still accepted after the first /64 has reached its limit.
    EXPECT_EQ (clientAt ("2001:db8:1:3::20").post (listenBase + "2000/join", "{}").status, 200)
        << "the next /64 is another visitor";
}
