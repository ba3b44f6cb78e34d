/*
 * Relays TURN traffic from libnice over TLS. The constructor opens a listener on a kernel-chosen
 * loopback port and starts a worker thread. That thread polls the listener, an eventfd and every
 * Link's two sockets. Each Link owns a local socket from libnice and a TLS connection to the
 * server, and moves plaintext through the bounded toRemote and toLocal buffers. The destructor
 * signals the eventfd and joins the thread, and the thread's links close their descriptors as the
 * list is destroyed.
 */
#include "tlstunnel.hpp"

#include "logger.hpp"
#include "opensslutil.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace rtc::impl
{
namespace
{

// Reading from a side stops while its outgoing buffer is at this size, so a slow peer stalls the
// other side rather than growing memory.
constexpr std::size_t BufferLimit = 256 * 1024; // per direction; TURN control and audio stay far below

std::mutex trustMutex;
// Read only when a thread builds its context in makeContext, so a file added later reaches only
// tunnels started after that.
std::vector<std::string> extraTrust; // guarded by trustMutex

bool isIpLiteral (const std::string& name)
{
    unsigned char buffer[sizeof (in6_addr)];
    // One buffer sized for IPv6 serves both parses; only the return value matters.
    return inet_pton (AF_INET, name.c_str(), buffer) == 1 || inet_pton (AF_INET6, name.c_str(), buffer) == 1;
}

// Builds a client context requiring TLS 1.2 or newer and peer verification against the system
// store plus any added PEM files. A failure to load an added file is ignored.
OpenSslPtr<SSL_CTX> makeContext()
{
    OpenSslPtr<SSL_CTX> context (SSL_CTX_new (TLS_client_method()));
    if (! context)
        throw std::runtime_error ("Cannot create a TLS context: " + takeOpenSslErrors());
    SSL_CTX_set_min_proto_version (context.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify (context.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths (context.get());
    std::lock_guard lock (trustMutex);
    for (const auto& file : extraTrust)
        SSL_CTX_load_verify_locations (context.get(), file.c_str(), nullptr);
    // Partial writes let SSL_write consume part of toRemote. A moving buffer is needed because
    // toRemote may reallocate between a retried SSL_write and the one that returned WANT_WRITE.
    SSL_CTX_set_mode (context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return context;
}

/** One accepted connection from libnice and its TLS connection to the server. */
struct Link
{
    // Both descriptors are closed in the destructor. The links live in a std::list, so they are
    // never copied or moved, which would close a descriptor twice.
    int local = -1;
    int remote = -1;
    OpenSslPtr<SSL> ssl;
    bool secured = false;
    bool failed = false;   // to be closed
    bool rejected = false; // the server failed verification: swallow what libnice sends until it gives up
    std::vector<char> toRemote; // plaintext from libnice, not yet written into TLS
    std::vector<char> toLocal;  // plaintext from the server, not yet written to libnice

    ~Link()
    {
        if (local >= 0)
            close (local);
        if (remote >= 0)
            close (remote);
    }
};

bool wantsWrite (SSL* ssl, int result)
{
    // Consults the OpenSSL error queue for the last call on this SSL, so it must run right after
    // that call.
    return SSL_get_error (ssl, result) == SSL_ERROR_WANT_WRITE;
}

} // namespace

void addTrustedTurnCertificatesForTesting (const std::string& pemFile)
{
    std::lock_guard lock (trustMutex);
    extraTrust.push_back (pemFile);
}

TlsTunnel::TlsTunnel (std::string serverName, std::string serverAddress, std::uint16_t port)
    : mServerName (std::move (serverName)), mServerAddress (std::move (serverAddress)), mServerPort (port)
{
    // Nonblocking, so accept4 in the poll loop never blocks when a connection vanishes between
    // poll and accept.
    mListener = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // sin_port stays 0, so the kernel picks a free port, and getsockname reads it back into
    // mLocalPort.
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    socklen_t length = sizeof (address);
    if (mListener < 0 || bind (mListener, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0 ||
        listen (mListener, 8) != 0 ||
        getsockname (mListener, reinterpret_cast<sockaddr*> (&address), &length) != 0)
    {
        if (mListener >= 0)
            close (mListener);
        throw std::runtime_error ("Cannot open the local end of the TURN-over-TLS tunnel");
    }
    mLocalPort = ntohs (address.sin_port);
    mWake = eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);
    mThread = std::thread ([this] { run(); });
}

TlsTunnel::~TlsTunnel()
{
    const std::uint64_t one = 1;
    // Any write makes the eventfd readable, which ends the poll loop at its next wake-up. join
    // waits for that before the descriptors close.
    [[maybe_unused]] const auto written = write (mWake, &one, sizeof (one));
    mThread.join();
    close (mWake);
    close (mListener);
}

void TlsTunnel::run()
{
    pthread_setname_np (pthread_self(), "rtc-turn-tls");
    OpenSslPtr<SSL_CTX> context;
    try
    {
        // Without a context the thread ends at once and no accepted connection is ever relayed.
        context = makeContext();
    }
    catch (const std::exception& e)
    {
        RTC_LOG (Error) << e.what();
        return;
    }

    std::list<Link> links;
    char buffer[16384];
    for (;;)
    {
        // Layout: index 0 is the wake eventfd, index 1 the listener, then two entries per link in
        // list order, remote first and local second. The second loop relies on this pairing.
        std::vector<pollfd> fds{{mWake, POLLIN, 0}, {mListener, POLLIN, 0}};
        for (auto& link : links)
        {
            if (link.rejected)
            {
                // A rejected link has no remote socket. Poll ignores a negative descriptor, and
                // the placeholder keeps every link at two entries.
                fds.push_back ({-1, 0, 0});
                fds.push_back ({link.local, POLLIN, 0});
                continue;
            }
            short remoteEvents = POLLIN;
            // Before the handshake completes, writability also drives it: a nonblocking connect
            // finishes by becoming writable.
            if (! link.secured || ! link.toRemote.empty())
                remoteEvents |= POLLOUT;
            fds.push_back ({link.remote, remoteEvents, 0});
            short localEvents = 0;
            // libnice's data is not read until TLS is up, so it waits in the kernel buffer rather
            // than in toRemote.
            if (link.secured && link.toRemote.size() < BufferLimit)
                localEvents |= POLLIN;
            if (! link.toLocal.empty())
                localEvents |= POLLOUT;
            fds.push_back ({link.local, localEvents, 0});
        }
        // EINTR falls through with every revents still zero and simply polls again; any other
        // error ends the thread.
        if (poll (fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            return;
        if (fds[0].revents != 0)
            return;

        if (fds[1].revents & POLLIN)
        {
            // A link added here sits beyond the fds built for this round, so the second loop sees
            // no events for it and its first handshake step waits for the next poll.
            const int local = accept4 (mListener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (local >= 0)
            {
                auto& link = links.emplace_back();
                link.local = local;
                sockaddr_storage server{};
                socklen_t serverLength = 0;
                auto* v4 = reinterpret_cast<sockaddr_in*> (&server);
                auto* v6 = reinterpret_cast<sockaddr_in6*> (&server);
                // mServerAddress must be numeric. When neither family parses, ss_family stays 0
                // and serverLength 0, and the link is marked failed and removed in the loop below.
                if (inet_pton (AF_INET, mServerAddress.c_str(), &v4->sin_addr) == 1)
                {
                    v4->sin_family = AF_INET;
                    v4->sin_port = htons (mServerPort);
                    serverLength = sizeof (sockaddr_in);
                }
                else if (inet_pton (AF_INET6, mServerAddress.c_str(), &v6->sin6_addr) == 1)
                {
                    v6->sin6_family = AF_INET6;
                    v6->sin6_port = htons (mServerPort);
                    serverLength = sizeof (sockaddr_in6);
                }
                link.remote = socket (server.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                const int noDelay = 1;
                setsockopt (link.remote, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof (noDelay));
                if (link.remote < 0 || serverLength == 0 ||
                    (connect (link.remote, reinterpret_cast<sockaddr*> (&server), serverLength) != 0 &&
                     errno != EINPROGRESS))
                    link.failed = true;
                link.ssl.reset (SSL_new (context.get()));
                // The SSL object is set up even for a failed link; it is freed with the link when
                // the loop erases it.
                SSL_set_fd (link.ssl.get(), link.remote);
                SSL_set_connect_state (link.ssl.get());
                // An IP address is matched against the certificate's IP entries and sent without
                // SNI, which may not carry an IP literal. A name is used for both SNI and hostname
                // verification.
                if (isIpLiteral (mServerName))
                    X509_VERIFY_PARAM_set1_ip_asc (SSL_get0_param (link.ssl.get()), mServerName.c_str());
                else
                {
                    SSL_set_tlsext_host_name (link.ssl.get(), mServerName.c_str());
                    SSL_set1_host (link.ssl.get(), mServerName.c_str());
                }
            }
        }

        std::size_t index = 2;
        for (auto it = links.begin(); it != links.end(); index += 2)
        {
            auto& link = *it;
            const auto remoteEvents = fds.size() > index ? fds[index].revents : 0;
            const auto localEvents = fds.size() > index + 1 ? fds[index + 1].revents : 0;
            // An error or invalid descriptor on either side ends the whole link.
            if ((remoteEvents | localEvents) & (POLLERR | POLLNVAL))
                link.failed = true;
            if (! link.failed && link.rejected)
            {
                // A rejected link only drains and discards what libnice sends, until libnice
                // closes (read returns 0) or the read fails.
                if (localEvents & (POLLIN | POLLHUP))
                {
                    const auto count = read (link.local, buffer, sizeof (buffer));
                    link.failed = count == 0 || (count < 0 && errno != EAGAIN);
                }
                it = link.failed ? links.erase (it) : std::next (it);
                continue;
            }

            if (! link.failed && ! link.secured && remoteEvents)
            {
                // Clears stale errors so that takeOpenSslErrors reports only this handshake's
                // failure.
                ERR_clear_error();
                const int result = SSL_do_handshake (link.ssl.get());
                // A link that becomes secured here goes on to the data step in the same round.
                if (result == 1)
                    link.secured = true;
                else if (const int error = SSL_get_error (link.ssl.get(), result);
                         error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                {
                    const auto verify = SSL_get_verify_result (link.ssl.get());
                    RTC_LOG (Warning) << "TURN over TLS to " << mServerName << " failed: "
                                      << (verify != X509_V_OK ? X509_verify_cert_error_string (verify)
                                                              : takeOpenSslErrors().c_str());
                    // Closing libnice's side would make it reconnect without end; unanswered, its
                    // allocation times out like one to a server that never replies.
                    link.rejected = true;
                    // Freeing the SSL and closing the remote socket leaves only the local side,
                    // which the rejected branch handles from the next round on.
                    link.ssl.reset();
                    close (link.remote);
                    link.remote = -1;
                }
            }
            if (! link.failed && link.secured)
            {
                if (localEvents & (POLLIN | POLLHUP))
                {
                    const auto count = read (link.local, buffer, sizeof (buffer));
                    // A read of 0 (libnice closed) or any error other than EAGAIN ends the link.
                    if (count <= 0 && ! (count < 0 && errno == EAGAIN))
                        link.failed = true;
                    else if (count > 0)
                        link.toRemote.insert (link.toRemote.end(), buffer, buffer + count);
                }
                // Writes until toRemote is empty or TLS would block. WANT_READ counts as blocking
                // too, since TLS may need the peer's data before it can write.
                while (! link.failed && ! link.toRemote.empty())
                {
                    const int written = SSL_write (link.ssl.get(), link.toRemote.data(),
                                                   static_cast<int> (link.toRemote.size()));
                    if (written > 0)
                        link.toRemote.erase (link.toRemote.begin(), link.toRemote.begin() + written);
                    else
                    {
                        const int error = SSL_get_error (link.ssl.get(), written);
                        link.failed = error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ;
                        break;
                    }
                }
                // Reads until OpenSSL has nothing left. Decrypted bytes already held inside
                // OpenSSL do not make the socket readable, so stopping early could leave them
                // unseen by the next poll.
                while (! link.failed && link.toLocal.size() < BufferLimit)
                {
                    const int count = SSL_read (link.ssl.get(), buffer, sizeof (buffer));
                    if (count > 0)
                    {
                        link.toLocal.insert (link.toLocal.end(), buffer, buffer + count);
                        continue;
                    }
                    const int error = SSL_get_error (link.ssl.get(), count);
                    link.failed = error != SSL_ERROR_WANT_READ && ! wantsWrite (link.ssl.get(), count);
                    break;
                }
                if (! link.failed && ! link.toLocal.empty())
                {
                    // One write per round; any remainder waits for the POLLOUT asked for when
                    // toLocal is not empty.
                    const auto written = write (link.local, link.toLocal.data(), link.toLocal.size());
                    if (written > 0)
                        link.toLocal.erase (link.toLocal.begin(), link.toLocal.begin() + written);
                    else if (! (written < 0 && errno == EAGAIN))
                        link.failed = true;
                }
            }
            it = link.failed ? links.erase (it) : std::next (it);
        }
    }
}

} // namespace rtc::impl
