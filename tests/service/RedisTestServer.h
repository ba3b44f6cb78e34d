#pragma once

// A real redis-server for the tests of the shared store: on a unix socket in a temporary folder, without
// persistence, killed with its process group when the object goes.

#include "RedisClient.h"
#include "ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace orvane::service::testing
{
class RedisServer
{
public:
    /** Starts redis-server and waits until it accepts connections; throws when it does not. */
    RedisServer();
    ~RedisServer();

    RedisServer (const RedisServer&) = delete;
    RedisServer& operator= (const RedisServer&) = delete;

    /** The address to give --store. */
    std::string url() const { return "unix://" + socket.string(); }

    /** Ends the server as a crash would (SIGKILL); start() brings it back on the same socket, empty. */
    void kill();
    void start();

    /** Forgets everything stored (between tests that share the server). */
    void flush();

    /** A connection of the test's own, for looking at what the service stored. */
    RedisClient& client() { return *direct; }

    /** One server for the whole test program, emptied by each call. */
    static RedisServer& shared();

private:
    TempFolder folder;
    std::filesystem::path socket;
    std::unique_ptr<testsupport::ChildProcess> process;
    std::unique_ptr<RedisClient> direct;
};

/** Which store a parameterised test runs on. */
enum class StoreKind
{
    Memory,
    Redis,
};

/** "Memory" or "Redis", for test names. */
std::string storeName (const ::testing::TestParamInfo<StoreKind>& info);

/** The configuration with its store set: memory as it is, Redis on the shared server (emptied first unless
    fresh is false: a service restarted on the same data). */
ServiceConfig onStore (ServiceConfig config, StoreKind kind, bool fresh = true);
} // namespace orvane::service::testing
