#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct redisContext;
struct redisReply;

namespace orvane::service
{
/** Where a Redis server listens: a TCP host and port, or a unix socket; and the database number. */
struct RedisTarget
{
    std::string host;
    int port = 6379;
    std::string socketPath; // used when not empty
    int database = 0;

    /** "redis://host:port/db" (port and db optional), "unix:///path/to/socket" (optionally "?db=N"), or an
        absolute socket path. nullopt when the text is none of these. */
    static std::optional<RedisTarget> parse (std::string_view text);

    std::string describe() const;
};

/** A Lua script run with EVALSHA (its digest computed here), falling back to EVAL when the server does not
    know it yet (after a restart of Redis, for instance). */
struct RedisScript
{
    explicit RedisScript (std::string source);

    std::string source;
    std::string sha1;
};

/** A reply of Redis, flattened into plain values. Nested arrays are not needed by the service. */
struct RedisValue
{
    enum class Kind
    {
        Nil,
        Integer,
        Text,
        Array,
    };

    Kind kind = Kind::Nil;
    std::int64_t integer = 0;
    std::string text;
    std::vector<RedisValue> elements;
};

/** Connections to one Redis server, shared by every thread of the service. Each call borrows a connection
    (making one when none is idle), so calls from many threads run side by side. A connection that fails is
    dropped, and the next call connects afresh: when Redis comes back the service uses it again by itself.
    While Redis cannot be reached, calls fail fast (nullopt) instead of each waiting for a connection
    time-out. Never throws. */
class RedisClient
{
public:
    RedisClient (RedisTarget target, std::chrono::milliseconds timeout = std::chrono::milliseconds (1000));
    ~RedisClient();

    RedisClient (const RedisClient&) = delete;
    RedisClient& operator= (const RedisClient&) = delete;

    /** Runs one command; nullopt when Redis cannot be reached or answers with an error. */
    std::optional<RedisValue> command (const std::vector<std::string_view>& arguments);

    /** Runs a script with its keys and arguments; nullopt as for command(). */
    std::optional<RedisValue> run (const RedisScript& script, const std::vector<std::string_view>& keys,
                                   const std::vector<std::string_view>& arguments);

    const RedisTarget& target() const { return where; }

private:
    struct ContextDeleter
    {
        void operator() (redisContext* context) const;
    };
    using Context = std::unique_ptr<redisContext, ContextDeleter>;

    Context borrow();
    void giveBack (Context context);
    /** Sends the arguments; nullptr when the connection failed (and is then dropped). */
    std::optional<RedisValue> send (Context& context, const std::vector<std::string_view>& arguments,
                                    std::string* errorText);
    void noteFailure (std::string_view what);

    const RedisTarget where;
    const std::chrono::milliseconds timeout;

    std::mutex mutex;
    std::vector<Context> idle;                              // guarded by mutex
    std::chrono::steady_clock::time_point retryAfter{};     // guarded by mutex: no new connection before
    std::chrono::steady_clock::time_point lastFailureLog{}; // guarded by mutex
    bool unreachable = false;                               // guarded by mutex: the last attempt failed
};
} // namespace orvane::service
