#pragma once

#include "core/Clock.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct TestCertificates;

namespace httplib
{
class Server;
}

/** One request as the server received it. */
struct RecordedRequest
{
    std::string method;
    /** The request target exactly as sent (path and query, still percent-encoded). */
    std::string target;
    /** Every header line (sorted by name), names as sent. */
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    /** The server's clock (the test's virtual clock when one was given) when the request arrived. */
    std::int64_t atMs = 0;

    /** How many header lines carry this name (case-insensitive). */
    int headerCount (const std::string& name) const;
    /** The value of the first header line with this name, or empty. */
    std::string header (const std::string& name) const;
};

/** What the server answers to one request. */
struct Reply
{
    Reply (int statusToSend = 200, std::string bodyToSend = {})
        : status (statusToSend), body (std::move (bodyToSend))
    {
    }

    /** Status line and headers promising a body, then the connection is closed. */
    static Reply dropped()
    {
        Reply reply;
        reply.dropConnection = true;
        return reply;
    }

    /** A 307 to another address. */
    static Reply redirect (std::string to)
    {
        Reply reply (307);
        reply.location = std::move (to);
        return reply;
    }

    /** The same reply after a real pause (cut short when the server stops). */
    Reply after (int milliseconds) const
    {
        auto delayed = *this;
        delayed.delayMs = milliseconds;
        return delayed;
    }

    int status;
    std::string body;
    int delayMs = 0;
    bool dropConnection = false;
    std::string location;
};

/** A programmable HTTP or HTTPS server on 127.0.0.1 that records every request and answers from a script.
    Routes are matched on method and exact target; everything else gets 404. */
class ScriptedServer
{
public:
    using Handler = std::function<Reply (const RecordedRequest& request)>;

    /** certificate/key: serve HTTPS with these PEM files; both empty for plain HTTP. clock: stamps
        requests (the system clock when null). port: 0 for one the system picks, or a given one (a server
        that takes over from another at the same address). */
    explicit ScriptedServer (const std::string& certificate = {}, const std::string& key = {},
                             const Clock* clock = nullptr, int port = 0);
    ~ScriptedServer();

    /** HTTPS with the certificate signed by the test CA. */
    static std::unique_ptr<ScriptedServer> https (const Clock* clock = nullptr);

    /** "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>". */
    std::string baseUrl() const;
    int port() const { return boundPort; }

    /** Answers requests for one method and target with a handler. */
    void route (const std::string& method, const std::string& target, Handler handler);

    /** Answers with these replies in order; the last one repeats. */
    void route (const std::string& method, const std::string& target, std::vector<Reply> replies);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requestsTo (const std::string& method, const std::string& target) const;

    /** Waits (real time) until the recorded requests satisfy the condition. */
    bool waitFor (const std::function<bool (const std::vector<RecordedRequest>&)>& condition,
                  int timeoutMs = 5000);
    bool waitForCount (const std::string& method, const std::string& target, size_t count,
                       int timeoutMs = 5000);

private:
    Reply answer (const RecordedRequest& request);
    void pause (int milliseconds);

    const Clock& clock;
    const bool secure;
    std::unique_ptr<httplib::Server> server;
    std::thread listener;
    int boundPort = 0;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<RecordedRequest> recorded;
    std::map<std::pair<std::string, std::string>, Handler> routes;
    bool stopping = false;
};

/** A port on 127.0.0.1 that nothing listens on: connections to it are refused at once. */
int closedLoopbackPort();
