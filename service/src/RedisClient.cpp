/*
 * Keeps a pool of hiredis connections to one Redis server and turns its replies into RedisValue
 * trees. RedisTarget::parse turns a URL or socket path into a host, port, socket path and
 * database. borrow hands out an idle connection or opens a new one and selects the database on it.
 * command and run pass the connection to send, then either give it back or, if it broke, empty the
 * pool and record the failure. The mutex guards the idle list, retryAfter, lastFailureLog and
 * unreachable, while connecting and sending happen outside it. Scripts go out as EVALSHA with
 * their SHA-1 and are sent again with EVAL when the server answers NOSCRIPT.
 */
#include "RedisClient.h"

#include "Log.h"

#include <hiredis/hiredis.h>
#include <openssl/evp.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <ctime>

namespace orvane::service
{
namespace
{
// Succeeds only when the whole text is a decimal integer inside [minimum, maximum]. For example,
// "12a" stops at 'a', so end falls short and the result is nullopt. "70000" against a maximum of
// 65535 fails the range test, and empty text fails because from_chars reports an error.
std::optional<int> parseNumber (std::string_view text, int minimum, int maximum)
{
    int value = 0;
    auto [end, error] = std::from_chars (text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < minimum || value > maximum)
        return std::nullopt;
    return value;
}

// Gives the lowercase hex SHA-1 of the text, which is 40 characters because each of the 20 digest
// bytes becomes two. EVALSHA looks scripts up by this name.
std::string sha1Hex (std::string_view text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest (text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i)
    {
        // The high nibble comes first, so the byte 0xa5 gives "a5".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Splits milliseconds into seconds and microseconds. For example, 1500 ms gives 1 s and 500000 µs.
timeval toTimeval (std::chrono::milliseconds duration)
{
    timeval tv{};
    tv.tv_sec = static_cast<time_t> (duration.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t> ((duration.count() % 1000) * 1000);
    return tv;
}

// Status replies become Text just as bulk strings do, so a status "OK" cannot be told apart from a
// stored "OK". Nil, error and any other reply type leave Kind::Nil. Arrays are converted element
// by element through recursion.
RedisValue convert (const redisReply& reply)
{
    RedisValue value;
    switch (reply.type)
    {
    case REDIS_REPLY_INTEGER:
        value.kind = RedisValue::Kind::Integer;
        value.integer = reply.integer;
        break;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
        value.kind = RedisValue::Kind::Text;
        value.text.assign (reply.str, reply.len);
        break;
    case REDIS_REPLY_ARRAY:
        value.kind = RedisValue::Kind::Array;
        value.elements.reserve (reply.elements);
        for (std::size_t i = 0; i < reply.elements; ++i)
            value.elements.push_back (convert (*reply.element[i]));
        break;
    default:
        break;
    }
    return value;
}

/** Keeps a write to a connection that Redis closed from raising SIGPIPE in this thread (the error comes back
    from the write instead), whatever the program does with SIGPIPE otherwise. */
class SigpipeBlocked
{
public:
    // Notes whether SIGPIPE was already pending before blocking it. The destructor then consumes
    // only a SIGPIPE raised while the guard was alive, and leaves one that belonged to earlier
    // code.
    SigpipeBlocked()
    {
        sigemptyset (&pipe);
        sigaddset (&pipe, SIGPIPE);
        sigset_t pending;
        sigpending (&pending);
        alreadyPending = sigismember (&pending, SIGPIPE) == 1;
        // Keeps the thread's previous mask so that the destructor can restore it exactly, rather
        // than just unblocking SIGPIPE.
        pthread_sigmask (SIG_BLOCK, &pipe, &previous);
    }

    ~SigpipeBlocked()
    {
        // A SIGPIPE raised meanwhile is taken before the mask is restored, so it is never delivered.
        sigset_t pending;
        sigpending (&pending);
        // The zero timeout makes sigtimedwait take the pending signal without waiting. The loop
        // repeats only when another signal interrupts it.
        if (! alreadyPending && sigismember (&pending, SIGPIPE) == 1)
        {
            const timespec zero{};
            while (sigtimedwait (&pipe, nullptr, &zero) == -1 && errno == EINTR)
            {
            }
        }
        // The mask is restored only after the pending SIGPIPE has been consumed; restoring it
        // first would deliver that signal.
        pthread_sigmask (SIG_SETMASK, &previous, nullptr);
    }

    SigpipeBlocked (const SigpipeBlocked&) = delete;
    SigpipeBlocked& operator= (const SigpipeBlocked&) = delete;

private:
    // Holds only SIGPIPE and is used both to block it and to wait for it.
    sigset_t pipe{};
    sigset_t previous{};
    bool alreadyPending = false;
};

// After a failed connection attempt, borrow refuses at once for this long while Redis is marked
// unreachable, instead of letting each call wait for a connection time-out.
constexpr auto reconnectPause = std::chrono::milliseconds (250);
} // namespace

std::optional<RedisTarget> RedisTarget::parse (std::string_view text)
{
    RedisTarget target;
    if (text.starts_with ("/"))
    {
        // A bare path takes no query, so the database stays 0.
        target.socketPath = std::string (text);
        return target;
    }
    if (text.starts_with ("unix://"))
    {
        text.remove_prefix (7);
        if (const auto query = text.find ('?'); query != std::string_view::npos)
        {
            auto parameter = text.substr (query + 1);
            text = text.substr (0, query);
            if (! parameter.starts_with ("db="))
                return std::nullopt;
            auto database = parseNumber (parameter.substr (3), 0, 1 << 20);
            if (! database)
                return std::nullopt;
            target.database = *database;
        }
        // The path left after the prefix and query must be absolute.
        if (! text.starts_with ("/"))
            return std::nullopt;
        target.socketPath = std::string (text);
        return target;
    }
    if (! text.starts_with ("redis://"))
        return std::nullopt;
    text.remove_prefix (8);
    // The first '/' after the prefix starts the database number.
    if (const auto slash = text.find ('/'); slash != std::string_view::npos)
    {
        auto database = parseNumber (text.substr (slash + 1), 0, 1 << 20);
        if (! database)
            return std::nullopt;
        target.database = *database;
        text = text.substr (0, slash);
    }
    std::string_view host = text;
    // Brackets mark an IPv6 literal, so its colons are not taken for the port separator.
    if (text.starts_with ("["))
    {
        const auto close = text.find (']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = text.substr (1, close - 1);
        text.remove_prefix (close + 1);
        if (! text.empty() && ! text.starts_with (":"))
            return std::nullopt;
    }
    else if (const auto colon = text.rfind (':'); colon != std::string_view::npos)
    {
        // Uses the last colon, so only the part after it is read as the port.
        host = text.substr (0, colon);
        text.remove_prefix (colon);
    }
    else
    {
        // With no colon there is no port text, and the default port stays.
        text = {};
    }
    if (text.starts_with (":"))
    {
        auto port = parseNumber (text.substr (1), 1, 65535);
        if (! port)
            return std::nullopt;
        target.port = *port;
    }
    // Refuses an empty host and hosts holding a space, '/', '@', '?' or '#'. A "user:pw@host" form
    // therefore yields nullopt, either at the port or at '@'.
    if (host.empty() || host.find_first_of (" /@?#") != std::string_view::npos)
        return std::nullopt;
    target.host = std::string (host);
    return target;
}

std::string RedisTarget::describe() const
{
    const std::string where =
        socketPath.empty() ? "redis://" + host + ":" + std::to_string (port) : "unix://" + socketPath;
    return where + (database != 0 ? " database " + std::to_string (database) : "");
}

// sha1 is initialised from the member source, which works because source is declared before sha1.
// The digest is computed once per script.
RedisScript::RedisScript (std::string sourceText) : source (std::move (sourceText)), sha1 (sha1Hex (source))
{
}

void RedisClient::ContextDeleter::operator() (redisContext* context) const
{
    redisFree (context);
}

RedisClient::RedisClient (RedisTarget targetToUse, std::chrono::milliseconds timeoutToUse)
    : where (std::move (targetToUse)), timeout (timeoutToUse)
{
}

RedisClient::~RedisClient() = default;

void RedisClient::noteFailure (std::string_view what)
{
    // Called with the mutex held. One line when Redis goes away, then at most one a minute while it stays
    // away.
    const auto now = std::chrono::steady_clock::now();
    // The first failure after a good connection logs at once, because unreachable is still false
    // then. unreachable is cleared only by borrow when it connects.
    if (! unreachable || now - lastFailureLog > std::chrono::minutes (1))
    {
        lastFailureLog = now;
        logLine ("Redis at " + where.describe() + " cannot be reached (" + std::string (what) +
                 "); refusing requests until it answers again");
    }
    unreachable = true;
}

// Reuses the most recently returned connection. Otherwise it connects outside the lock, so a slow
// connect does not hold up other threads.
RedisClient::Context RedisClient::borrow()
{
    {
        const std::scoped_lock lock (mutex);
        if (! idle.empty())
        {
            Context context = std::move (idle.back());
            idle.pop_back();
            return context;
        }
        // While Redis is unreachable and the pause has not run out, borrow fails at once without
        // trying to connect.
        if (unreachable && std::chrono::steady_clock::now() < retryAfter)
            return nullptr;
    }

    // The same timeout bounds the connect and, through redisSetTimeout below, every later read and
    // write on the connection.
    const timeval tv = toTimeval (timeout);
    Context context (where.socketPath.empty() ? redisConnectWithTimeout (where.host.c_str(), where.port, tv)
                                              : redisConnectUnixWithTimeout (where.socketPath.c_str(), tv));
    std::string problem;
    if (! context)
        problem = "out of memory";
    else if (context->err != 0)
        problem = context->errstr;
    else
    {
        redisSetTimeout (context.get(), tv);
        if (where.database != 0)
        {
            const std::string database = std::to_string (where.database);
            // The database is a property of each connection, so every new connection selects it
            // once. Connections in the idle list have already done so.
            auto reply = send (context, {"SELECT", database}, &problem);
            // A SELECT that breaks the connection may leave no error text, so a reason is supplied
            // for the log.
            if (! reply && problem.empty())
                problem = "connection lost";
        }
    }

    const std::scoped_lock lock (mutex);
    // This also catches a context that send dropped during SELECT. A server error to SELECT only
    // fills problem, and the context is freed on return.
    if (! problem.empty() || ! context)
    {
        // retryAfter is set only on failure, which starts the pause that borrow checks.
        retryAfter = std::chrono::steady_clock::now() + reconnectPause;
        noteFailure (problem);
        return nullptr;
    }
    if (unreachable)
        logLine ("Redis at " + where.describe() + " answers again");
    unreachable = false;
    return context;
}

void RedisClient::giveBack (Context context)
{
    const std::scoped_lock lock (mutex);
    // The idle list is not capped here. It grows to the largest number of calls that were in
    // flight at once.
    idle.push_back (std::move (context));
}

// Passes explicit lengths with each argument, so arguments holding any bytes are sent as they are.
// The string_views must stay alive until the call returns.
std::optional<RedisValue> RedisClient::send (Context& context, const std::vector<std::string_view>& arguments,
                                             std::string* errorText)
{
    std::vector<const char*> pointers;
    std::vector<std::size_t> lengths;
    pointers.reserve (arguments.size());
    lengths.reserve (arguments.size());
    for (auto argument : arguments)
    {
        pointers.push_back (argument.data());
        lengths.push_back (argument.size());
    }
    // The guard spans both the write and the read of the reply.
    const SigpipeBlocked quiet;
    auto* raw = static_cast<redisReply*> (redisCommandArgv (
        context.get(), static_cast<int> (arguments.size()), pointers.data(), lengths.data()));
    // A null reply means an I/O or protocol failure. Resetting the context drops the connection,
    // and callers take the empty context as the sign not to give it back.
    if (raw == nullptr)
    {
        if (errorText != nullptr)
            *errorText = context->errstr;
        context.reset();
        return std::nullopt;
    }
    // freeReplyObject frees the whole reply tree once convert has copied it out.
    std::unique_ptr<redisReply, void (*) (void*)> reply (raw, freeReplyObject);
    // An error reply leaves the connection usable. Only its text is handed back.
    if (reply->type == REDIS_REPLY_ERROR)
    {
        if (errorText != nullptr)
            errorText->assign (reply->str, reply->len);
        return std::nullopt;
    }
    return convert (*reply);
}

std::optional<RedisValue> RedisClient::command (const std::vector<std::string_view>& arguments)
{
    Context context = borrow();
    if (! context)
        return std::nullopt;
    std::string error;
    auto reply = send (context, arguments, &error);
    // A context that is still set means the connection is healthy, even when the reply was an
    // error.
    if (context)
        giveBack (std::move (context));
    else
    {
        // The connection broke: the idle ones went to the same server and are most likely broken too.
        const std::scoped_lock lock (mutex);
        // Also fails the calls that would otherwise take a stale idle connection.
        idle.clear();
        noteFailure (error);
    }
    return reply;
}

std::optional<RedisValue> RedisClient::run (const RedisScript& script,
                                            const std::vector<std::string_view>& keys,
                                            const std::vector<std::string_view>& arguments)
{
    Context context = borrow();
    if (! context)
        return std::nullopt;

    const std::string keyCount = std::to_string (keys.size());
    // Laid out as EVALSHA, digest, number of keys, then keys and then arguments. keyCount must
    // outlive call, because call only views it.
    std::vector<std::string_view> call{"EVALSHA", script.sha1, keyCount};
    call.insert (call.end(), keys.begin(), keys.end());
    call.insert (call.end(), arguments.begin(), arguments.end());

    std::string error;
    auto reply = send (context, call, &error);
    // EVAL is retried only on a connection that is still alive and only for NOSCRIPT. Sending the
    // full source also loads the script into the server's cache, so later EVALSHA calls find it.
    if (! reply && context && error.starts_with ("NOSCRIPT"))
    {
        call[0] = "EVAL";
        call[1] = script.source;
        error.clear();
        reply = send (context, call, &error);
    }
    if (context)
    {
        giveBack (std::move (context));
        if (! reply)
            logLine ("Redis refused a script: " + error);
    }
    else
    {
        const std::scoped_lock lock (mutex);
        idle.clear();
        noteFailure (error);
    }
    return reply;
}
} // namespace orvane::service
