#pragma once

#include "Api.h"
#include "Clock.h"
#include "ConnectionFront.h"
#include "Random.h"
#include "ServiceConfig.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

typedef struct ssl_ctx_st SSL_CTX;

namespace httplib
{
struct Request;
struct Response;
} // namespace httplib

namespace orvane::service
{
/** The listening service on HTTPS: a ConnectionFront holds the connections and reads each request without
    a thread per connection, cpp-httplib parses complete requests and carries them to the Api on a pool of
    worker threads that reports its backlog (so the Api can shed load), and a once-a-second upkeep expires
    sessions and listeners. */
class HttpsServer
{
public:
    HttpsServer (const ServiceConfig& config, const Clock& clock = Clock::system(),
                 RandomSource& random = RandomSource::secure());
    ~HttpsServer();

    HttpsServer (const HttpsServer&) = delete;
    HttpsServer& operator= (const HttpsServer&) = delete;

    /** Loads the certificate and key, binds the address and starts serving on threads of its own.
        Throws std::runtime_error saying what is wrong (unreadable certificate, port in use, ...). */
    void start();

    /** Stops accepting, finishes the requests in progress and joins the threads. Safe to call twice. */
    void stop();

    /** Reads the certificate and key files again; new connections use the new pair, open ones keep theirs.
        Returns an empty text, or why the files cannot be used (the pair in use stays). Any thread. */
    std::string reloadCertificates();

    /** The bound port (useful when the configuration asked for port 0). */
    int port() const { return boundPort; }

    Api& api() { return service; }

private:
    class ConnectionPool;
    class Server;

    void handle (const httplib::Request& in, httplib::Response& out);
    static void write (const ApiResponse& reply, httplib::Response& out);
    void runUpkeep();

    const ServiceConfig config;
    Api service;
    std::unique_ptr<ConnectionPool> workers;
    std::unique_ptr<ConnectionFront> front;
    std::unique_ptr<Server> server;
    std::atomic<std::size_t> waitingRequests{0}; // written by the front and the pool's threads
    int boundPort = 0;

    std::thread listenThread;
    std::atomic<bool> listenEnded{false};
    std::thread upkeepThread;
    std::mutex upkeepMutex;
    std::condition_variable upkeepWake;
    bool stopping = false; // guarded by upkeepMutex
};
} // namespace orvane::service
