/*
 * Carries HTTPS connections on one epoll thread until a request's head and body have arrived, then
 * hands the connection to a worker that answers it through httplib. adopt queues accepted sockets
 * and wakes the loop through an eventfd. The loop admits each socket under total and per-address
 * caps, drives the TLS handshake, reads the head, checks it with examineHead, then reads exactly
 * the announced body. dispatch moves a complete request to a worker, where serve answers it over
 * an Exchange; takeBack returns the connection to be kept or closed. A refused head gets a reply,
 * close_notify and a bounded linger. connections and perAddress belong to the front thread;
 * adopted, returned and context are shared under mutex.
 */
#include "ConnectionFront.h"

#include "Ids.h"

#include <algorithm>
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane::service
{
namespace
{
// A steady clock, so deadlines ignore wall-clock changes.
std::int64_t nowMillis()
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/** The numeric address and port of a socket address; an IPv4 client of an IPv6 socket reads as IPv4. */
std::pair<std::string, int> describe (const sockaddr_storage& address)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET)
    {
        const auto& v4 = reinterpret_cast<const sockaddr_in&> (address);
        inet_ntop (AF_INET, &v4.sin_addr, text, sizeof text);
        return {text, ntohs (v4.sin_port)};
    }
    if (address.ss_family == AF_INET6)
    {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&> (address);
        // For an IPv4-mapped address the last four bytes are the IPv4 address. Dual-stack peers
        // therefore read as dotted IPv4, the same as plain IPv4 clients.
        if (IN6_IS_ADDR_V4MAPPED (&v6.sin6_addr))
            inet_ntop (AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
        else
            inet_ntop (AF_INET6, &v6.sin6_addr, text, sizeof text);
        return {text, ntohs (v6.sin6_port)};
    }
    return {"", 0};
}

// Only the statuses this front writes itself have names; any other status gets the reason phrase
// "Error".
const char* reasonOf (int status)
{
    switch (status)
    {
    case 100:
        return "Continue";
    case 400:
        return "Bad Request";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 415:
        return "Unsupported Media Type";
    case 417:
        return "Expectation Failed";
    case 431:
        return "Request Header Fields Too Large";
    default:
        return "Error";
    }
}
} // namespace

// The connections map owns a Connection while it is on the front thread, and a worker job owns it
// while it is being served. deadlineMs is renewed for each phase: first head, body, next head and
// linger.
struct ConnectionFront::Connection
{
    enum class Phase
    {
        Handshake,
        Head,
        Body,
        Closing, // refused: the reply and close_notify are sent, the rest of the request is dropped
    };

    int socket = -1;
    SSL* ssl = nullptr;
    std::string address;
    std::string addressKey;
    int port = 0;
    std::string localAddress;
    int localPort = 0;

    Phase phase = Phase::Handshake;
    std::string received;
    // Lets the search for the end of the head resume where it stopped instead of rescanning from
    // the start.
    std::size_t scanned = 0; // bytes of received searched for the end of the head
    HeadVerdict request;     // once the head is complete
    std::int64_t deadlineMs = 0;
    // Requests answered on this connection, compared with maxRequestsPerConnection in serve.
    std::size_t served = 0;
    std::size_t dropped = 0;   // bytes read and dropped while Closing
    std::uint32_t watched = 0; // the epoll events asked for, 0 while not in the set

    ~Connection()
    {
        if (ssl != nullptr)
        {
            // One attempt at a close_notify (unless a refusal sent it), without waiting for the client's.
            if ((SSL_get_shutdown (ssl) & SSL_SENT_SHUTDOWN) == 0)
            {
                // With quiet shutdown off, SSL_shutdown actually sends the close_notify.
                SSL_set_quiet_shutdown (ssl, 0);
                SSL_shutdown (ssl);
            }
            SSL_free (ssl);
        }
        if (socket >= 0)
            ::close (socket);
    }
};

/** One request as httplib reads it: the received head and body; the reply goes to the client over TLS,
    waiting for the socket at most the write time-out. */
class ConnectionFront::Exchange final : public httplib::Stream
{
public:
    // The write deadline is fixed at construction, so it bounds the whole reply, not each write.
    Exchange (Connection& connectionToUse, std::string requestBytes, std::int64_t writeMs)
        : connection (connectionToUse), bytes (std::move (requestBytes)), deadlineMs (nowMillis() + writeMs)
    {
    }

    bool is_readable() const override { return position < bytes.size(); }
    bool is_writable() const override { return healthy; }

    ssize_t read (char* destination, size_t size) override
    {
        // Serves only the buffered request and returns 0 once it is used up.
        const auto count = std::min (size, bytes.size() - position);
        std::copy_n (bytes.data() + position, count, destination);
        position += count;
        return static_cast<ssize_t> (count);
    }

    ssize_t write (const char* source, size_t size) override
    {
        if (size == 0)
            return 0;
        while (healthy)
        {
            ERR_clear_error();
            const int written =
                SSL_write (connection.ssl, source, static_cast<int> (std::min<size_t> (size, 1 << 30)));
            if (written > 0)
                return written;
            const int error = SSL_get_error (connection.ssl, written);
            short events = 0;
            // TLS may need to read before it can write. Any other error, a spent deadline, or a
            // failed or timed-out poll marks the stream unhealthy. The loop then ends with -1, and
            // is_writable reports false from then on.
            if (error == SSL_ERROR_WANT_WRITE)
                events = POLLOUT;
            else if (error == SSL_ERROR_WANT_READ)
                events = POLLIN;
            const auto left = deadlineMs - nowMillis();
            pollfd wait{connection.socket, events, 0};
            if (events == 0 || left <= 0 || ::poll (&wait, 1, static_cast<int> (left)) <= 0)
                healthy = false;
        }
        return -1;
    }

    void get_remote_ip_and_port (std::string& ip, int& port) const override
    {
        ip = connection.address;
        port = connection.port;
    }

    void get_local_ip_and_port (std::string& ip, int& port) const override
    {
        ip = connection.localAddress;
        port = connection.localPort;
    }

    socket_t socket() const override { return connection.socket; }

    bool isHealthy() const { return healthy; }

private:
    Connection& connection;
    const std::string bytes;
    std::size_t position = 0;
    const std::int64_t deadlineMs;
    bool healthy = true;
};

ConnectionFront::ConnectionFront (FrontLimits limitsToUse,
                                  std::function<std::size_t (std::string_view path)> maxBodyForPath,
                                  Responder responder, Workers workersToUse)
    : limits (limitsToUse), maxBodyFor (std::move (maxBodyForPath)), respond (std::move (responder)),
      workers (std::move (workersToUse))
{
}

ConnectionFront::~ConnectionFront()
{
    stop();
}

void ConnectionFront::setContext (std::shared_ptr<SSL_CTX> contextToUse)
{
    std::scoped_lock lock (mutex);
    context = std::move (contextToUse);
}

void ConnectionFront::start()
{
    epollFd = ::epoll_create1 (EPOLL_CLOEXEC);
    wakeFd = ::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epollFd < 0 || wakeFd < 0)
        throw std::runtime_error ("cannot set up the connection front (epoll)");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wakeFd;
    ::epoll_ctl (epollFd, EPOLL_CTL_ADD, wakeFd, &event);
    thread = std::thread ([this] { run(); });
}

void ConnectionFront::stop()
{
    // Returns at once after the first join, so the destructor's second call is harmless.
    if (! thread.joinable())
        return;
    // stopping is read by the front thread and by workers in serve. The wake makes epoll_wait
    // return now instead of at its 100 ms time-out.
    stopping = true;
    wake();
    thread.join();
    ::close (epollFd);
    ::close (wakeFd);
}

void ConnectionFront::adopt (int socket)
{
    {
        std::scoped_lock lock (mutex);
        adopted.push_back (socket);
    }
    wake();
}

void ConnectionFront::wake()
{
    const std::uint64_t one = 1;
    // Each write adds to the eventfd counter and the loop's single read resets it, so many wakes
    // collapse into one event.
    [[maybe_unused]] const auto ignored = ::write (wakeFd, &one, sizeof one);
}

void ConnectionFront::run()
{
    // At most 256 ready sockets per pass; level-triggered epoll reports the rest on the next call.
    std::vector<epoll_event> events (256);
    std::int64_t lastExpiry = 0;
    while (! stopping)
    {
        // The 100 ms time-out keeps the expiry scan below running even without traffic.
        const int count = ::epoll_wait (epollFd, events.data(), static_cast<int> (events.size()), 100);
        const auto now = nowMillis();
        for (int i = 0; i < count; ++i)
        {
            const int fd = events[static_cast<std::size_t> (i)].data.fd;
            if (fd == wakeFd)
            {
                std::uint64_t drained = 0;
                [[maybe_unused]] const auto ignored = ::read (wakeFd, &drained, sizeof drained);
                continue;
            }
            if (auto it = connections.find (fd); it != connections.end())
                progress (*it->second, now);
        }

        std::vector<int> newSockets;
        std::vector<std::pair<std::unique_ptr<Connection>, bool>> comingBack;
        {
            std::scoped_lock lock (mutex);
            // The lists are swapped out under the lock and processed after it is released, so
            // adopt and takeBack hold the mutex only for one push.
            newSockets.swap (adopted);
            comingBack.swap (returned);
        }
        for (int socket : newSockets)
            accept (socket, now);
        for (auto& [connection, keep] : comingBack)
        {
            const int fd = connection->socket;
            if (! keep || stopping)
            {
                // close acts only on sockets in connections. The connection is put back first, so
                // close decrements perAddress and openConnections before destroying it.
                connections.emplace (fd, std::move (connection));
                close (fd);
                continue;
            }
            // Keep-alive: the connection waits for its next head under the nextHeadMs deadline.
            // received may already hold the start of that head, because serve erased only the
            // bytes it served.
            connection->phase = Connection::Phase::Head;
            connection->scanned = 0;
            connection->deadlineMs = now + limits.nextHeadMs;
            Connection& kept = *connection;
            connections.emplace (fd, std::move (connection));
            progress (kept, now); // a next request may already be buffered
        }

        // Deadlines are checked at most every 100 ms, so a connection can close up to about 100 ms
        // late. Sockets are collected first because close erases from the map being walked.
        if (now - lastExpiry >= 100)
        {
            lastExpiry = now;
            std::vector<int> late;
            for (const auto& [fd, connection] : connections)
                if (connection->deadlineMs <= now)
                    late.push_back (fd);
            for (int fd : late)
                close (fd);
        }
    }

    // Shutdown: every connection still in the map is closed through close. Connections waiting in
    // returned are destroyed by the clear below, which closes their sockets.
    std::vector<int> all;
    for (const auto& [fd, connection] : connections)
        all.push_back (fd);
    for (int fd : all)
        close (fd);
    std::scoped_lock lock (mutex);
    // Sockets adopted but never admitted are closed directly.
    for (int socket : adopted)
        ::close (socket);
    adopted.clear();
    returned.clear();
}

void ConnectionFront::accept (int socket, std::int64_t now)
{
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (::getpeername (socket, reinterpret_cast<sockaddr*> (&peer), &peerLength) != 0 ||
        ::getsockname (socket, reinterpret_cast<sockaddr*> (&local), &localLength) != 0)
    {
        ::close (socket);
        return;
    }
    auto [address, port] = describe (peer);
    auto key = addressKeyOf (address);
    // operator[] creates a zero count for a new key; the refusal path below erases it again when
    // no connection uses it.
    auto& ofAddress = perAddress[key];
    std::shared_ptr<SSL_CTX> tls;
    {
        std::scoped_lock lock (mutex);
        tls = context;
    }
    // An uncapped address skips only the per-address cap; the total cap still applies.
    const bool uncapped = std::find (limits.uncappedAddresses.begin(), limits.uncappedAddresses.end(),
                                     address) != limits.uncappedAddresses.end();
    // Until setContext has provided a context, every connection is refused.
    if (tls == nullptr || openConnections.load() >= limits.maxConnections ||
        (! uncapped && ofAddress >= limits.maxConnectionsPerAddress))
    {
        if (ofAddress == 0)
            perAddress.erase (key);
        ::close (socket);
        return;
    }

    auto connection = std::make_unique<Connection>();
    connection->socket = socket;
    connection->address = std::move (address);
    connection->port = port;
    std::tie (connection->localAddress, connection->localPort) = describe (local);
    connection->addressKey = std::move (key);
    connection->deadlineMs = now + limits.firstHeadMs;
    ::fcntl (socket, F_SETFL, ::fcntl (socket, F_GETFL) | O_NONBLOCK);
    const int yes = 1;
    ::setsockopt (socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    connection->ssl = SSL_new (tls.get());
    if (connection->ssl == nullptr || SSL_set_fd (connection->ssl, socket) != 1)
    {
        ERR_clear_error();
        return; // the connection closes its socket
    }
    SSL_set_accept_state (connection->ssl);

    // Counters rise only once the connection is admitted, and close takes them down again.
    ++ofAddress;
    ++openConnections;
    Connection& added = *connection;
    connections.emplace (socket, std::move (connection));
    progress (added, now);
}

void ConnectionFront::watch (Connection& connection, std::uint32_t events)
{
    // Skips the system call when the event set is unchanged. A watched value of 0 selects ADD
    // instead of MOD.
    if (connection.watched == events)
        return;
    epoll_event event{};
    event.events = events;
    event.data.fd = connection.socket;
    ::epoll_ctl (epollFd, connection.watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, connection.socket, &event);
    connection.watched = events;
}

void ConnectionFront::progress (Connection& connection, std::int64_t now)
{
    const int fd = connection.socket;
    ERR_clear_error();
    if (connection.phase == Connection::Phase::Closing)
    {
        linger (connection);
        return;
    }
    if (connection.phase == Connection::Phase::Handshake)
    {
        // The handshake is retried on each readiness event until it returns 1; any error other
        // than WANT_READ or WANT_WRITE closes the connection.
        const int result = SSL_do_handshake (connection.ssl);
        if (result != 1)
        {
            const int error = SSL_get_error (connection.ssl, result);
            ERR_clear_error();
            if (error == SSL_ERROR_WANT_READ)
                watch (connection, EPOLLIN);
            else if (error == SSL_ERROR_WANT_WRITE)
                watch (connection, EPOLLOUT);
            else
                close (fd);
            return;
        }
        connection.phase = Connection::Phase::Head;
    }

    // Read no further than the request needs: a head, or a head and its body (a pipelined next request
    // waits in TLS until this one is answered).
    char buffer[16 * 1024];
    while (true)
    {
        if (connection.phase == Connection::Phase::Head && connection.scanned < connection.received.size())
        {
            // The head is examined once its end has come (or it grew too long), so that a head trickled in
            // byte by byte costs no more than one sent at once.
            const auto from = connection.scanned < 3 ? 0 : connection.scanned - 3;
            // A head longer than maxHeadBytes without an end also counts as ended, so it reaches
            // examineHead. Any verdict other than Complete or Refused is answered 431
            // "headers_too_large".
            const bool headEnded = connection.received.find ("\r\n\r\n", from) != std::string::npos ||
                                   connection.received.size() > limits.head.maxHeadBytes;
            connection.scanned = connection.received.size();
            if (headEnded)
            {
                auto verdict = examineHead (connection.received, limits.head, maxBodyFor);
                if (verdict.kind != HeadVerdict::Kind::Complete)
                {
                    refuse (connection, verdict.kind == HeadVerdict::Kind::Refused ? verdict.status : 431,
                            verdict.kind == HeadVerdict::Kind::Refused ? verdict.word : "headers_too_large",
                            verdict.path);
                    return;
                }
                connection.request = std::move (verdict);
                connection.phase = Connection::Phase::Body;
                connection.deadlineMs = now + limits.bodyMs;
                const auto whole = connection.request.headBytes + connection.request.bodyBytes;
                // 100 Continue is sent only when the body has not fully arrived yet; the result of
                // that write is ignored.
                if (connection.request.expectsContinue && connection.received.size() < whole)
                {
                    static constexpr std::string_view proceed = "HTTP/1.1 100 Continue\r\n\r\n";
                    SSL_write (connection.ssl, proceed.data(), static_cast<int> (proceed.size()));
                    ERR_clear_error();
                }
            }
        }

        // In the Head phase, reading stops at maxHeadBytes + 1, just enough to detect an over-long
        // head. In the Body phase it stops exactly at this request's end, so a pipelined request
        // stays in TLS.
        const std::size_t wanted = connection.phase == Connection::Phase::Head
                                       ? limits.head.maxHeadBytes + 1
                                       : connection.request.headBytes + connection.request.bodyBytes;
        if (connection.received.size() >= wanted)
            break;
        const auto room = std::min (sizeof buffer, wanted - connection.received.size());
        const int count = SSL_read (connection.ssl, buffer, static_cast<int> (room));
        if (count > 0)
        {
            connection.received.append (buffer, static_cast<std::size_t> (count));
            continue;
        }
        const int error = SSL_get_error (connection.ssl, count);
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_READ)
        {
            watch (connection, EPOLLIN);
            break;
        }
        if (error == SSL_ERROR_WANT_WRITE)
        {
            watch (connection, EPOLLOUT);
            break;
        }
        close (fd); // the client closed, or the connection failed
        return;
    }

    // Reading stopped past maxHeadBytes without a completed head being parsed.
    if (connection.phase == Connection::Phase::Head && connection.received.size() > limits.head.maxHeadBytes)
    {
        refuse (connection, 431, "headers_too_large", {});
        return;
    }
    // dispatch moves the connection out of the map; nothing may use connection after it.
    if (connection.phase == Connection::Phase::Body &&
        connection.received.size() >= connection.request.headBytes + connection.request.bodyBytes)
        dispatch (fd);
}

void ConnectionFront::dispatch (int socket)
{
    auto it = connections.find (socket);
    // While a worker holds the connection it is out of the map and the epoll set, so the front
    // thread cannot touch it. It returns only through takeBack.
    auto connection = std::move (it->second);
    connections.erase (it);
    if (connection->watched != 0)
        ::epoll_ctl (epollFd, EPOLL_CTL_DEL, socket, nullptr);
    connection->watched = 0;
    // std::function needs a copyable job: the connection travels in a shared holder.
    auto holder = std::make_shared<std::unique_ptr<Connection>> (std::move (connection));
    workers ([this, holder] { serve (std::move (*holder)); });
}

void ConnectionFront::serve (std::unique_ptr<Connection> connection)
{
    const auto& request = connection->request;
    // The request is rebuilt from the head examineHead produced plus exactly bodyBytes of body.
    // Any pipelined bytes stay in received for the next round.
    std::string bytes = request.head;
    bytes.append (connection->received, request.headBytes, request.bodyBytes);
    connection->received.erase (0, request.headBytes + request.bodyBytes);
    // With limit 100 and served at 99, this request is the last, so the reply must close the
    // connection.
    const bool last = stopping || connection->served + 1 >= limits.maxRequestsPerConnection;

    Exchange exchange (*connection, std::move (bytes), limits.writeMs);
    bool keep = false;
    try
    {
        keep = respond (exchange, last);
    }
    catch (...)
    {
        // An exception from the responder closes the connection instead of escaping into the
        // worker.
        keep = false;
    }
    ++connection->served;
    // Kept only if the responder asked for it, the request was not the last, and every write
    // finished in time.
    takeBack (std::move (connection), keep && ! last && exchange.isHealthy());
}

void ConnectionFront::takeBack (std::unique_ptr<Connection> connection, bool keep)
{
    {
        std::scoped_lock lock (mutex);
        returned.emplace_back (std::move (connection), keep);
    }
    wake();
}

void ConnectionFront::refuse (Connection& connection, int status, const std::string& word,
                              std::string_view path)
{
    // Refusals of diagnostic reports are arrays: the plug-in's sender counts any JSON object as success.
    const std::string error = R"({"error":")" + word + R"("})";
    // Same shape as errorReply gives the Diagnostic audience. When the path could not be read it
    // is empty, giving a plain object.
    const std::string body = path == "/support/diagnostic" ? "[" + error + "]" : error;
    std::string reply = "HTTP/1.1 " + std::to_string (status) + " " + reasonOf (status) + "\r\n";
    reply += "Content-Type: application/json\r\nContent-Length: " + std::to_string (body.size()) +
             "\r\nConnection: close\r\n";
    // replyHeaders goes in as raw text before the blank line, so it must hold whole header lines
    // each ending in CRLF.
    reply += replyHeaders;
    reply += "\r\n" + body;
    // Small enough for the socket's buffer: one attempt.
    ERR_clear_error();
    const bool written = SSL_write (connection.ssl, reply.data(), static_cast<int> (reply.size())) > 0;
    ERR_clear_error();
    if (! written)
    {
        close (connection.socket);
        return;
    }
    // Closing now, with the rest of the request unread, would make the kernel reset the connection, and a
    // client still sending can read that reset before the reply. So the reply is followed by close_notify
    // and the end of the stream, and what the client still sends is read and dropped until it closes too,
    // for a short time and a bounded number of bytes.
    SSL_set_quiet_shutdown (connection.ssl, 0);
    SSL_shutdown (connection.ssl);
    ERR_clear_error();
    ::shutdown (connection.socket, SHUT_WR);
    connection.phase = Connection::Phase::Closing;
    connection.received.clear();
    connection.received.shrink_to_fit();
    // If the client keeps the connection open but idle, the expiry scan closes it at this
    // deadline.
    connection.deadlineMs = nowMillis() + limits.lingerMs;
    watch (connection, EPOLLIN);
    linger (connection);
}

void ConnectionFront::linger (Connection& connection)
{
    char buffer[16 * 1024];
    // A few reads per wake-up, so that one client cannot hold the front thread; epoll calls again.
    for (int reads = 0; reads < 16; ++reads)
    {
        // A raw recv, not SSL_read: what the client still sends is dropped without being
        // decrypted.
        const auto count = ::recv (connection.socket, buffer, sizeof buffer, 0);
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        // 0 means the client closed and a negative count with another errno means failure. Past
        // lingerBytes, reading stops too.
        if (count <= 0 || (connection.dropped += static_cast<std::size_t> (count)) > limits.lingerBytes)
        {
            close (connection.socket); // the client closed too, the connection failed, or enough was read
            return;
        }
    }
}

void ConnectionFront::close (int socket)
{
    auto it = connections.find (socket);
    if (it == connections.end())
        return;
    Connection& connection = *it->second;
    if (connection.watched != 0)
        ::epoll_ctl (epollFd, EPOLL_CTL_DEL, socket, nullptr);
    // The entry is removed when its count reaches zero, so perAddress holds only addresses with
    // open connections.
    if (auto count = perAddress.find (connection.addressKey);
        count != perAddress.end() && --count->second == 0)
        perAddress.erase (count);
    --openConnections;
    // The Connection destructor sends close_notify if none was sent yet, then closes the socket.
    connections.erase (it); // closes the socket
}
} // namespace orvane::service
