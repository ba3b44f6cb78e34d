#pragma once

#include "Api.h"
#include "Clock.h"
#include "Random.h"
#include "ServiceConfig.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib
{
class SSLServer;
struct Request;
struct Response;
} // namespace httplib

namespace orvane::service
{
/** The listening service on HTTPS: cpp-httplib with OpenSSL carrying requests to the Api, a pool of
    connection threads that reports its backlog (so the Api can shed load), and a once-a-second upkeep
    that expires sessions and listeners. */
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

    /** The bound port (useful when the configuration asked for port 0). */
    int port() const { return boundPort; }

    Api& api() { return service; }

private:
    class ConnectionPool;

    void handle (const httplib::Request& in, httplib::Response& out);
    void runUpkeep();

    const ServiceConfig config;
    Api service;
    std::unique_ptr<httplib::SSLServer> server;
    std::atomic<std::size_t> waitingConnections{0}; // written by the accept thread and the pool's threads
    int boundPort = 0;

    std::thread listenThread;
    std::atomic<bool> listenEnded{false};
    std::thread upkeepThread;
    std::mutex upkeepMutex;
    std::condition_variable upkeepWake;
    bool stopping = false; // guarded by upkeepMutex
};
} // namespace orvane::service
