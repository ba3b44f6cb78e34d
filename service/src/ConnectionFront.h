#pragma once

#include "RequestHead.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace httplib
{
class Stream;
}

namespace orvane::service
{
/** Holds the service's TLS connections without a thread each. One thread, on epoll, completes the TLS
    handshakes and reads each request's head and body without blocking; a worker thread is taken only for a
    request that has arrived whole, and given back as soon as it is answered. An open page that polls over a
    kept connection, an idle socket or a client that trickles its handshake or head therefore holds no
    thread, and one that is too slow is closed at its deadline. Heads are checked as they arrive
    (examineHead()); a refused one is answered from here and the connection closed, before its body is
    read. */
class ConnectionFront
{
public:
    /** Answers one complete request on a worker thread: reads come from the received bytes, writes go to the
        client. Returns true when the connection may carry another request. */
    using Responder = std::function<bool (httplib::Stream& exchange, bool lastRequest)>;
    /** Runs a job on a worker thread. */
    using Workers = std::function<void (std::function<void()>)>;

    ConnectionFront (FrontLimits limits, std::function<std::size_t (std::string_view path)> maxBodyFor,
                     Responder respond, Workers workers);
    ~ConnectionFront();

    ConnectionFront (const ConnectionFront&) = delete;
    ConnectionFront& operator= (const ConnectionFront&) = delete;

    /** The TLS context that new connections use; any thread. Connections already open keep theirs. */
    void setContext (std::shared_ptr<SSL_CTX> context);

    void start();
    /** Closes every connection; requests that workers still run finish first (call it after the workers
        have stopped taking jobs). */
    void stop();

    /** Takes over an accepted socket; any thread. */
    void adopt (int socket);

    std::size_t connectionCount() const { return openConnections.load(); }

    /** Extra header lines ("Name: value\r\n") that refusals from the front carry, as every reply does. */
    static constexpr std::string_view replyHeaders =
        "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
        "Strict-Transport-Security: max-age=31536000\r\n";

private:
    struct Connection;
    class Exchange;

    void run();
    void accept (int socket, std::int64_t now);
    void progress (Connection& connection, std::int64_t now);
    void dispatch (int socket);
    void refuse (Connection& connection, int status, const std::string& word, std::string_view path);
    void linger (Connection& connection);
    void close (int socket);
    void watch (Connection& connection, std::uint32_t events);
    void serve (std::unique_ptr<Connection> connection);
    void takeBack (std::unique_ptr<Connection> connection, bool keep);
    void wake();

    const FrontLimits limits;
    const std::function<std::size_t (std::string_view)> maxBodyFor;
    const Responder respond;
    const Workers workers;

    int epollFd = -1;
    int wakeFd = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> openConnections{0};

    std::mutex mutex;
    std::shared_ptr<SSL_CTX> context;                                   // guarded by mutex
    std::vector<int> adopted;                                           // guarded by mutex
    std::vector<std::pair<std::unique_ptr<Connection>, bool>> returned; // guarded by mutex

    // The front thread's own.
    std::unordered_map<int, std::unique_ptr<Connection>> connections; // those not with a worker
    std::unordered_map<std::string, std::size_t> perAddress;          // every open connection
};
} // namespace orvane::service
