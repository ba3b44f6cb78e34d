#include "HttpsServer.h"

#include "ClientAddress.h"
#include "Log.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <deque>
#include <functional>
#include <stdexcept>
#include <vector>

namespace orvane::service
{
/** The worker threads that answer complete requests. It counts the requests that wait for a thread, which
    is the service's measure of overload. */
class HttpsServer::ConnectionPool final : public httplib::TaskQueue
{
public:
    ConnectionPool (std::size_t threadCount, std::atomic<std::size_t>& waitingCount) : waiting (waitingCount)
    {
        for (std::size_t i = 0; i < threadCount; ++i)
            threads.emplace_back ([this] { work(); });
    }

    ~ConnectionPool() override { shutdown(); }

    void enqueue (std::function<void()> job) override
    {
        {
            std::scoped_lock lock (mutex);
            jobs.push_back (std::move (job));
            ++waiting;
        }
        wake.notify_one();
    }

    void shutdown() override
    {
        {
            std::scoped_lock lock (mutex);
            if (finished)
                return;
            finished = true;
        }
        wake.notify_all();
        for (auto& thread : threads)
            thread.join();
    }

private:
    void work()
    {
        while (true)
        {
            std::function<void()> job;
            {
                std::unique_lock lock (mutex);
                wake.wait (lock, [this] { return finished || ! jobs.empty(); });
                if (jobs.empty())
                    return;
                job = std::move (jobs.front());
                jobs.pop_front();
                --waiting;
            }
            job();
        }
    }

    std::atomic<std::size_t>& waiting;
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs; // guarded by mutex
    bool finished = false;                  // guarded by mutex
};

namespace
{
/** Set on the worker thread while it answers a request that was refused before its body was read: the
    body is left unread, so the connection cannot carry another request. */
thread_local bool closeAfterReply = false;
} // namespace

/** httplib's server, with its connections handed to the front instead of a thread each; the front brings
    back each complete request to be parsed and answered here. */
class HttpsServer::Server final : public httplib::SSLServer
{
public:
    explicit Server (ConnectionFront& frontToUse)
        : httplib::SSLServer ([] (SSL_CTX&) { return true; }), front (frontToUse)
    {
    }

    /** httplib listens with a backlog of 5 connections, which a burst of clients overflows: their
        handshakes then wait for SYN retransmissions, a second or more each. Listening again sets the
        backlog (the system caps it at net.core.somaxconn). */
    void deepenBacklog (int backlog) { ::listen (svr_sock_, backlog); }

    /** Parses and answers one request read by the front; true when the connection may carry another. */
    bool answer (httplib::Stream& exchange, bool lastRequest)
    {
        bool clientCloses = false;
        closeAfterReply = false;
        const bool written = process_request (exchange, lastRequest, clientCloses, nullptr);
        return written && ! clientCloses && ! closeAfterReply;
    }

private:
    bool process_and_close_socket (socket_t socket) override
    {
        front.adopt (socket);
        return true;
    }

    ConnectionFront& front;
};

namespace
{
/** Runs each job at once, on the accept thread: handing a socket to the front takes no time. */
class InlineQueue final : public httplib::TaskQueue
{
public:
    void enqueue (std::function<void()> job) override { job(); }
    void shutdown() override {}
};

std::string openSslError()
{
    const unsigned long code = ERR_get_error();
    char text[256] = "unknown error";
    if (code != 0)
        ERR_error_string_n (code, text, sizeof text);
    ERR_clear_error();
    return text;
}

std::string clientAddressOf (const httplib::Request& request)
{
    // A socket bound to "::" sees IPv4 clients as ::ffff:a.b.c.d; they are the same machine as a.b.c.d.
    constexpr std::string_view mapped = "::ffff:";
    const std::string& address = request.remote_addr;
    if (address.starts_with (mapped) && address.find ('.') != std::string::npos)
        return address.substr (mapped.size());
    return address;
}

std::optional<std::string> headerOf (const httplib::Request& request, const char* name)
{
    if (! request.has_header (name))
        return std::nullopt;
    return request.get_header_value (name);
}

/** Every X-Forwarded-For line of the request joined with commas, as if it had come in one line. */
std::optional<std::string> forwardedFor (const httplib::Request& request)
{
    const auto count = request.get_header_value_count ("X-Forwarded-For");
    if (count == 0)
        return std::nullopt;
    std::string chain;
    for (std::size_t i = 0; i < count; ++i)
        chain += (i == 0 ? "" : ",") + request.get_header_value ("X-Forwarded-For", i);
    return chain;
}

/** A TLS context with the certificate and key of the configuration: TLS 1.2 at least, and in TLS 1.2 only
    ECDHE key exchange with AEAD ciphers (TLS 1.3 has nothing else). Nothing, and error set, when the files
    cannot be used. */
std::shared_ptr<SSL_CTX> makeTlsContext (const ServiceConfig& config, std::string& error)
{
    std::shared_ptr<SSL_CTX> context (SSL_CTX_new (TLS_server_method()), SSL_CTX_free);
    if (context == nullptr)
    {
        error = "TLS cannot be set up: " + openSslError();
        return nullptr;
    }
    SSL_CTX* tls = context.get();
    SSL_CTX_set_min_proto_version (tls, TLS1_2_VERSION);
    SSL_CTX_set_options (tls,
                         SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_cipher_list (tls, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                  "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                  "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
    SSL_CTX_set_mode (tls, SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_use_certificate_chain_file (tls, config.certFile.c_str()) != 1)
        error = "cannot use the certificate " + config.certFile.string() + ": " + openSslError();
    else if (SSL_CTX_use_PrivateKey_file (tls, config.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
             SSL_CTX_check_private_key (tls) != 1)
        error = ERR_GET_REASON (ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH
                    ? "the private key " + config.keyFile.string() + " does not belong to the certificate"
                    : "cannot use the private key " + config.keyFile.string() + ": " + openSslError();
    ERR_clear_error();
    return error.empty() ? context : nullptr;
}

const char* wordForStatus (int status)
{
    switch (status)
    {
    case 400:
        return "bad_request";
    case 404:
        return "not_found";
    case 405:
        return "method_not_allowed";
    case 413:
        return "payload_too_large";
    case 414:
        return "uri_too_long";
    case 500:
        return "internal_error";
    default:
        return "error";
    }
}
} // namespace

HttpsServer::HttpsServer (const ServiceConfig& configToUse, const Clock& clock, RandomSource& random)
    : config (configToUse), service (config, clock, random)
{
}

HttpsServer::~HttpsServer()
{
    stop();
}

void HttpsServer::start()
{
    std::string tlsError;
    auto tls = makeTlsContext (config, tlsError);
    if (tls == nullptr)
        throw std::runtime_error (tlsError);

    workers = std::make_unique<ConnectionPool> (static_cast<std::size_t> (config.threads), waitingRequests);
    auto frontLimits = config.front;
    frontLimits.uncappedAddresses = config.trustedProxies;
    front = std::make_unique<ConnectionFront> (
        frontLimits, [this] (std::string_view path) { return service.maxBodyBytesFor (path); },
        [this] (httplib::Stream& exchange, bool lastRequest)
        { return server->answer (exchange, lastRequest); },
        [this] (std::function<void()> job) { workers->enqueue (std::move (job)); });
    front->setContext (std::move (tls));
    server = std::make_unique<Server> (*front);
    server->new_task_queue = [] { return new InlineQueue; };
    server->set_payload_max_length (service.maxBodyBytes());
    // Headers and body go out as separate TLS records; with Nagle's algorithm the second waits for the
    // client's delayed acknowledgement, 40 ms on every reply.
    server->set_tcp_nodelay (true);
    // cpp-httplib also sets SO_REUSEPORT by default, which lets a second instance share the port without
    // an error; binding exclusively makes "port in use" visible.
    server->set_socket_options (
        [] (auto socket)
        {
            int yes = 1;
            setsockopt (socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*> (&yes), sizeof (yes));
        });

    auto handler = [this] (const httplib::Request& request, httplib::Response& response)
    { handle (request, response); };
    server->Get (".*", handler);
    server->Post (".*", handler);
    server->Put (".*", handler);
    server->Patch (".*", handler);
    server->Delete (".*", handler);
    server->Options (".*", handler);

    // The service speaks nothing but HTTPS: a browser that has seen it once never tries plain HTTP. On every
    // reply, httplib's own refusals included.
    server->set_default_headers ({{"Strict-Transport-Security", "max-age=31536000"}});

    // What the method, path and headers alone refuse is refused before httplib reads the body (and before it
    // parses a multipart form).
    server->set_pre_routing_handler (
        [this] (const httplib::Request& in, httplib::Response& out)
        {
            ApiRequest head;
            head.method = in.method;
            head.path = in.path;
            head.contentType = headerOf (in, "Content-Type");
            head.origin = headerOf (in, "Origin");
            auto refusal = service.screen (head);
            if (! refusal)
                return httplib::Server::HandlerResponse::Unhandled;
            Api::addCommonHeaders (*refusal);
            refusal->headers.emplace_back ("Connection", "close");
            write (*refusal, out);
            closeAfterReply = true;
            return httplib::Server::HandlerResponse::Handled;
        });

    // Replies that httplib makes itself (an unreadable request line, an oversized body) get a JSON body too.
    server->set_error_handler (httplib::Server::HandlerWithResponse (
        [] (const httplib::Request& request, httplib::Response& response)
        {
            if (! response.body.empty())
                return httplib::Server::HandlerResponse::Unhandled;
            const std::string word = wordForStatus (response.status);
            const bool diagnostic = request.path == "/support/diagnostic";
            response.set_content (diagnostic ? "[{\"error\":\"" + word + "\"}]"
                                             : "{\"error\":\"" + word + "\"}",
                                  "application/json");
            return httplib::Server::HandlerResponse::Handled;
        }));
    server->set_exception_handler (
        [] (const httplib::Request& request, httplib::Response& response, std::exception_ptr failure)
        {
            std::string what = "unknown exception";
            try
            {
                std::rethrow_exception (failure);
            }
            catch (const std::exception& e)
            {
                what = e.what();
            }
            catch (...)
            {
            }
            logUnauthenticated ("internal error on " + request.method + " " + loggablePath (request.path) +
                                ": " + what);
            response.status = 500;
            const bool diagnostic = request.path == "/support/diagnostic";
            response.set_content (diagnostic ? R"([{"error":"internal_error"}])"
                                             : R"({"error":"internal_error"})",
                                  "application/json");
        });

    if (config.port == 0)
        boundPort = server->bind_to_any_port (config.address);
    else if (server->bind_to_port (config.address, config.port))
        boundPort = config.port;
    else
        boundPort = -1;
    if (boundPort <= 0)
        throw std::runtime_error ("cannot listen on " + config.address + ":" + std::to_string (config.port) +
                                  " (address not available, or the port is in use)");
    server->deepenBacklog (4096);

    front->start();
    listenThread = std::thread (
        [this]
        {
            server->listen_after_bind();
            listenEnded = true;
        });
    // httplib's stop() does nothing until the accept loop has begun, so a stop() right after start() would
    // leave the loop running and the join in stop() waiting for ever. Return only once it runs (or ended).
    while (! server->is_running() && ! listenEnded)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    upkeepThread = std::thread ([this] { runUpkeep(); });
}

void HttpsServer::stop()
{
    {
        std::scoped_lock lock (upkeepMutex);
        stopping = true;
    }
    upkeepWake.notify_all();
    if (upkeepThread.joinable())
        upkeepThread.join();
    if (server)
        server->stop();
    if (listenThread.joinable())
        listenThread.join();
    // Requests in progress are answered; then the front closes every connection.
    if (workers)
        workers->shutdown();
    if (front)
        front->stop();
}

std::string HttpsServer::reloadCertificates()
{
    std::string error;
    auto tls = makeTlsContext (config, error);
    if (tls == nullptr)
        return error;
    front->setContext (std::move (tls));
    return {};
}

void HttpsServer::handle (const httplib::Request& in, httplib::Response& out)
{
    ApiRequest request;
    request.method = in.method;
    request.path = in.path;
    for (const auto& [key, value] : in.params)
        request.query.emplace (key, value); // the first of repeated keys wins
    request.body = in.body;
    request.clientAddress =
        resolveClientAddress (clientAddressOf (in), forwardedFor (in), config.trustedProxies);
    request.sessionToken = headerOf (in, "X-Session-Token");
    request.listenerKey = headerOf (in, "X-Listener-Key");
    request.studioKey = headerOf (in, "X-Studio-Key");
    request.contentType = headerOf (in, "Content-Type");
    request.origin = headerOf (in, "Origin");
    request.overloaded = waitingRequests.load() > config.shedBacklog;

    write (service.handle (request), out);
}

void HttpsServer::write (const ApiResponse& reply, httplib::Response& out)
{
    out.status = reply.status;
    for (const auto& [name, value] : reply.headers)
        out.set_header (name, value);
    out.set_content (reply.body, reply.contentType);
}

void HttpsServer::runUpkeep()
{
    std::unique_lock lock (upkeepMutex);
    while (! upkeepWake.wait_for (lock, std::chrono::seconds (1), [this] { return stopping; }))
        service.upkeep();
}
} // namespace orvane::service
