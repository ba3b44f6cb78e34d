#include "harness/ScriptedServer.h"

#include "harness/TestCertificates.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

// Names are compared with strcasecmp because HTTP header names are case-insensitive; a request
// with two "Cookie" lines gives 2.
int RecordedRequest::headerCount (const std::string& name) const
{
    int count = 0;
    for (const auto& [key, value] : headers)
        if (strcasecmp (key.c_str(), name.c_str()) == 0)
            ++count;
    return count;
}

// Returns the first match in stored order, so an absent header and one sent with an empty value
// look the same.
std::string RecordedRequest::header (const std::string& name) const
{
    for (const auto& [key, value] : headers)
        if (strcasecmp (key.c_str(), name.c_str()) == 0)
            return value;
    return {};
}

// Only a reference to the clock is kept, so a given clock must outlive the server.
ScriptedServer::ScriptedServer (const std::string& certificate, const std::string& key,
                                const Clock* clockToUse, int port)
    : clock (clockToUse != nullptr ? *clockToUse : Clock::system()), secure (! certificate.empty())
{
    if (secure)
        server = std::make_unique<httplib::SSLServer> (certificate.c_str(), key.c_str());
    else
        server = std::make_unique<httplib::Server>();
    // is_valid is false when the TLS context cannot be set up, for example from unreadable PEM
    // files.
    if (! server->is_valid())
        throw std::runtime_error ("scripted server: invalid TLS set-up");

    // Registered per method for every path (the pre-routing hook would run before the body is read).
    const auto handle = [this] (const httplib::Request& in, httplib::Response& out)
    {
        RecordedRequest request;
        request.method = in.method;
        request.target = in.target;
        request.body = in.body;
        // Stamped on arrival, before any scripted delay, so atMs reflects when the client sent the
        // request.
        request.atMs = clock.monotonicMillis();
        // Entries the server library adds to the header map about the connection itself are
        // dropped, so only headers the client sent are kept.
        for (const auto& [name, value] : in.headers)
            if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
                name != "LOCAL_PORT")
                request.headers.emplace_back (name, value);

        // answer records the request before the handler runs, so waitFor sees it even while the
        // handler is still blocked.
        const auto reply = answer (request);
        pause (reply.delayMs);
        out.status = reply.status;
        if (! reply.location.empty())
            out.set_header ("Location", reply.location);
        // The provider promises 1000 bytes and then refuses to write any, so the client gets the
        // status and a Content-Length followed by a closed connection.
        if (reply.dropConnection)
            out.set_content_provider (1000, "application/json",
                                      [] (size_t, size_t, httplib::DataSink&) { return false; });
        else if (! reply.body.empty())
            out.set_content (reply.body, "application/json");
    };
    // The ".*" pattern matches every path. Methods not registered here, such as PATCH, never reach
    // the handler.
    server->Get (".*", handle);
    server->Post (".*", handle);
    server->Put (".*", handle);
    server->Delete (".*", handle);

    // Either branch yields -1 on failure: bind_to_any_port returns the port it chose, and an
    // explicit port is returned only if bind_to_port succeeds.
    boundPort = port == 0 ? server->bind_to_any_port ("127.0.0.1")
                          : (server->bind_to_port ("127.0.0.1", port) ? port : -1);
    if (boundPort <= 0)
        throw std::runtime_error ("scripted server: cannot bind");
    listener = std::thread ([this] { server->listen_after_bind(); });
    // Connections are accepted by the kernel from bind on; waiting for the loop only keeps stop() from
    // racing a loop that has not started yet.
    while (! server->is_running())
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
}

// stopping is set and broadcast first so handlers sleeping in pause return at once; only then can
// stop and join finish promptly.
ScriptedServer::~ScriptedServer()
{
    {
        const std::lock_guard lock (mutex);
        stopping = true;
    }
    changed.notify_all();
    server->stop();
    listener.join();
}

std::unique_ptr<ScriptedServer> ScriptedServer::https (const Clock* clockToUse)
{
    const auto& certificates = TestCertificates::shared();
    return std::make_unique<ScriptedServer> (certificates.serverCert.getFullPathName().toStdString(),
                                             certificates.serverKey.getFullPathName().toStdString(),
                                             clockToUse);
}

std::string ScriptedServer::baseUrl() const
{
    return std::string (secure ? "https" : "http") + "://127.0.0.1:" + std::to_string (boundPort);
}

void ScriptedServer::route (const std::string& method, const std::string& target, Handler handler)
{
    const std::lock_guard lock (mutex);
    // Replaces any handler already routed for the same method and target; the next request uses
    // the new one.
    routes[{method, target}] = std::move (handler);
}

void ScriptedServer::route (const std::string& method, const std::string& target, std::vector<Reply> replies)
{
    // The script and counter are shared pointers because answer copies the handler for every
    // request; state captured by value would restart at the first reply on each call.
    auto script = std::make_shared<std::vector<Reply>> (std::move (replies));
    auto next = std::make_shared<size_t> (0);
    route (method, target,
           [script, next] (const RecordedRequest&)
           {
               // Clamped so the last reply repeats: with two replies, requests one, two and three
               // get indices 0, 1, 1.
               const auto index = std::min (*next, script->size() - 1);
               ++*next;
               return (*script)[index];
           });
}

Reply ScriptedServer::answer (const RecordedRequest& request)
{
    // The handler is copied out so it can run after the lock is released.
    Handler handler;
    {
        const std::lock_guard lock (mutex);
        recorded.push_back (request);
        const auto found = routes.find ({request.method, request.target});
        if (found != routes.end())
            handler = found->second;
    }
    // Wakes waitFor so it re-checks its condition against the newly recorded request.
    changed.notify_all();
    // Outside the lock: a handler may block until the test lets it go on.
    return handler ? handler (request) : Reply{404, R"({"error":"not_found"})"};
}

void ScriptedServer::pause (int milliseconds)
{
    // wait_for with a predicate keeps the original deadline, so wake-ups from new requests do not
    // shorten or extend the pause.
    if (milliseconds <= 0)
        return;
    std::unique_lock lock (mutex);
    changed.wait_for (lock, std::chrono::milliseconds (milliseconds), [this] { return stopping; });
}

std::vector<RecordedRequest> ScriptedServer::requests() const
{
    // Returns a copy so callers can iterate without holding the lock.
    const std::lock_guard lock (mutex);
    return recorded;
}

std::vector<RecordedRequest> ScriptedServer::requestsTo (const std::string& method,
                                                         const std::string& target) const
{
    std::vector<RecordedRequest> matching;
    for (const auto& request : requests())
        if (request.method == method && request.target == target)
            matching.push_back (request);
    return matching;
}

bool ScriptedServer::waitFor (const std::function<bool (const std::vector<RecordedRequest>&)>& condition,
                              int timeoutMs)
{
    // The condition runs under the mutex, so it must not call requests() or any other method that
    // takes the same lock.
    std::unique_lock lock (mutex);
    return changed.wait_for (lock, std::chrono::milliseconds (timeoutMs),
                             [&] { return condition (recorded); });
}

bool ScriptedServer::waitForCount (const std::string& method, const std::string& target, size_t count,
                                   int timeoutMs)
{
    return waitFor (
        [&] (const std::vector<RecordedRequest>& all)
        {
            size_t seen = 0;
            for (const auto& request : all)
                if (request.method == method && request.target == target)
                    ++seen;
            // Uses at least rather than exactly, so extra requests still satisfy the wait.
            return seen >= count;
        },
        timeoutMs);
}

// Port 0 asks the kernel for an ephemeral port, and getsockname reads back which one it chose.
// After close nothing listens there, so connecting is refused.
int closedLoopbackPort()
{
    // Bind an ephemeral port and close it again without listening: nothing else takes it within a test.
    const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof (address);
    ::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address));
    ::getsockname (fd, reinterpret_cast<sockaddr*> (&address), &length);
    ::close (fd);
    return ntohs (address.sin_port);
}
