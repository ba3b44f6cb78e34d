/*
 * Runs a throwaway redis-server for store tests. The constructor starts it on a unix socket inside
 * its own temporary folder, then opens a direct client on that socket. kill and start stop and
 * restart the process on the same path, and flush empties it through the direct client. shared
 * keeps one instance for the whole test program, and onStore points a configuration at it only for
 * the Redis kind.
 */
#include "RedisTestServer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <unistd.h>

namespace orvane::service::testing
{
// The socket path is built from folder, so folder has to be declared before socket for the path to
// exist when this initialiser runs.
RedisServer::RedisServer() : socket (folder.path() / "redis.sock")
{
    start();
    // The client connects only after start has seen the ready line, so the socket file already
    // exists.
    direct = std::make_unique<RedisClient> (*RedisTarget::parse (socket.string()));
}

RedisServer::~RedisServer() = default;

namespace
{
std::string redisServerBinary()
{
    for (const char* candidate :
         {"/usr/bin/redis-server", "/usr/sbin/redis-server", "/usr/local/bin/redis-server"})
        if (::access (candidate, X_OK) == 0)
            return candidate;
    throw std::runtime_error ("redis-server is not installed (scripts/install-deps.sh installs it)");
}
} // namespace

void RedisServer::start()
{
    process = std::make_unique<testsupport::ChildProcess> (std::vector<std::string>{
        redisServerBinary(), "--port", "0", "--unixsocket", socket.string(), "--unixsocketperm", "700",
        "--save", "", "--appendonly", "no", "--dir", folder.path().string(), "--daemonize", "no"});
    // With port 0 the server opens no TCP port and the socket is the only way in. The wait ends at
    // the banner line or throws with the server's output.
    if (! process->waitForLine ("ready to accept connections", std::chrono::seconds (20)))
        throw std::runtime_error ("redis-server did not start:\n" + process->output());
}

void RedisServer::kill()
{
    process->signal (SIGKILL);
    process->waitForExit (std::chrono::seconds (10));
    process.reset();
    std::error_code ignored;
    // Removing the stale socket file lets a later start bind the same path.
    std::filesystem::remove (socket, ignored);
}

void RedisServer::flush()
{
    if (! direct->command ({"FLUSHALL"}))
        throw std::runtime_error ("FLUSHALL failed");
}

RedisServer& RedisServer::shared()
{
    static RedisServer server;
    return server;
}

std::string storeName (const ::testing::TestParamInfo<StoreKind>& info)
{
    return info.param == StoreKind::Redis ? "Redis" : "Memory";
}

ServiceConfig onStore (ServiceConfig config, StoreKind kind, bool fresh)
{
    if (kind == StoreKind::Redis)
    {
        if (fresh)
            RedisServer::shared().flush();
        config.store = RedisServer::shared().url();
    }
    return config;
}
} // namespace orvane::service::testing
