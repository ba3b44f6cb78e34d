/*
 * Dispatches the service's HTTP requests. handle splits the path and works out the audience
 * (plug-in, browser page or diagnostic reporter), which decides error wording. It then screens
 * cross-site and non-JSON posts, honours the overload flag, applies the per-address limit and the
 * body size limit, and routes. Handlers parse the body, prove the studio key where the session is
 * controlled, call the Store, and build JSON replies, with InvalidField turned into a 400 in
 * handle. With a store address configured, the store, limiters, studio keys and shared report
 * archive all live in Redis; otherwise they are in-process. The version reply may be swapped at
 * any time under a mutex.
 */
#include "Api.h"

#include "ApiSupport.h"
#include "Ids.h"
#include "InfoPages.h"
#include "Log.h"
#include "RedisStore.h"

#include <ctime>
#include <initializer_list>

namespace orvane::service
{
using namespace api;

namespace
{
std::vector<std::string_view> splitPath (std::string_view path)
{
    // Segments are views into the request's path string, so they must not outlive it.
    std::vector<std::string_view> segments;
    // A path without a leading slash yields no segments; it then routes to 404 with the plug-in's
    // wording.
    if (path.empty() || path.front() != '/')
        return segments;
    path.remove_prefix (1);
    while (true)
    {
        const auto slash = path.find ('/');
        // Empty segments are kept. "/listen/abc/join" gives {"listen","abc","join"}, "/" gives
        // {""} and "/a/" gives {"a",""}.
        segments.push_back (path.substr (0, slash));
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix (slash + 1);
    }
    return segments;
}

/** True when the path has the pattern's shape; "*" matches any one segment. */
bool matches (const std::vector<std::string_view>& path, std::initializer_list<std::string_view> pattern)
{
    // The segment count must match exactly: {"session","*"} matches "/session/x" but neither
    // "/session" nor "/session/x/y".
    if (path.size() != pattern.size())
        return false;
    auto segment = path.begin();
    for (auto expected : pattern)
    {
        if (expected != "*" && expected != *segment)
            return false;
        ++segment;
    }
    return true;
}

Api::Audience audienceOf (const std::vector<std::string_view>& path)
{
    // Only the first segment is checked, so even an unknown "/static/..." path gets the browser's
    // wording.
    if (! path.empty() && (path[0] == "listen" || path[0] == "static" || path[0] == "pelko"))
        return Api::Audience::Browser;
    if (matches (path, {"support", "diagnostic"}))
        return Api::Audience::Diagnostic;
    return Api::Audience::Plugin;
}

/** A refusal while the service is busy, worded for whoever calls: the plug-in knows only its 403 word, pages
    and reporters get the status and a hint of when to try again. */
ApiResponse busyReply (Api::Audience audience, int status, const char* error)
{
    // The plug-in sees 403 with this one word whatever the status; the others get the real status
    // and Retry-After of 2 seconds.
    if (audience == Api::Audience::Plugin)
        return errorReply (audience, 403, "service_temporarily_unavailable");
    auto reply = errorReply (audience, status, error);
    reply.headers.emplace_back ("Retry-After", "2");
    return reply;
}

/** Refusal for a client that asks too often. */
ApiResponse tooManyRequests (Api::Audience audience)
{
    return busyReply (audience, 429, "rate_limited");
}

ApiResponse overloadedReply (Api::Audience audience)
{
    return busyReply (audience, 503, "service_temporarily_unavailable");
}

ApiResponse methodNotAllowed (Api::Audience audience, std::string_view allowed)
{
    auto reply = errorReply (audience, 405, "method_not_allowed");
    reply.headers.emplace_back ("Allow", std::string (allowed));
    return reply;
}

std::string utcStamp (std::int64_t wallMillis, const char* format)
{
    const std::time_t seconds = static_cast<std::time_t> (wallMillis / 1000);
    std::tm utc{};
    gmtime_r (&seconds, &utc);
    char text[40];
    // The buffer's 40 bytes are enough for both formats used here. Division by 1000 truncates
    // toward zero.
    std::strftime (text, sizeof text, format, &utc);
    return text;
}

/** The session token header, when present; a token of the wrong shape can never match. */
std::optional<std::string_view> presentedToken (const ApiRequest& request)
{
    // An empty header counts as absent. The view points into the request and lives only as long as
    // it.
    if (! request.sessionToken || request.sessionToken->empty())
        return std::nullopt;
    return std::string_view (*request.sessionToken);
}
} // namespace

namespace
{
std::unique_ptr<RedisClient> redisOf (const ServiceConfig& config)
{
    // An empty store address means everything stays in this process.
    if (config.store.empty())
        return nullptr;
    auto target = RedisTarget::parse (config.store);
    if (! target)
        throw std::runtime_error ("cannot read the store address \"" + config.store + "\"");
    return std::make_unique<RedisClient> (*target);
}

std::unique_ptr<RequestLimiter> limiterOf (RedisClient* redis, const Clock& clock, RateLimit limit,
                                           const char* name)
{
    if (redis != nullptr)
        return std::make_unique<RedisRateLimiter> (*redis, clock, limit, name);
    // The name only keys the Redis limiter's buckets; the in-process limiter does without one.
    return std::make_unique<RateLimiter> (clock, limit);
}
} // namespace

// The initializers after redis dereference it, which relies on redis being declared before them in
// the class. sharedReports stays null without Redis, and storeDiagnostic then writes to the local
// archive.
Api::Api (const ServiceConfig& configToUse, const Clock& clockToUse, RandomSource& randomToUse)
    : config (configToUse), clock (clockToUse), random (randomToUse), redis (redisOf (config)),
      store (
          redis ? std::unique_ptr<Store> (std::make_unique<RedisStore> (*redis, clock, random, config.limits))
                : std::make_unique<SessionStore> (clock, random, config.limits)),
      limiter (limiterOf (redis.get(), clock, config.rateLimit, "requests")),
      diagnosticLimiter (limiterOf (redis.get(), clock, config.diagnosticRateLimit, "diagnostic")),
      diagnosticGlobalLimiter (
          limiterOf (redis.get(), clock, config.diagnosticGlobalRateLimit, "diagnostic-all")),
      bindingLimiter (limiterOf (redis.get(), clock, config.studioBindingRateLimit, "binding")),
      studioKeys (
          redis ? std::unique_ptr<StudioKeys> (std::make_unique<RedisStudioKeys> (*redis, config.maxStudios))
                : std::make_unique<StudioKeyFile> (config.dataDir, config.maxStudios)),
      turn (config.turnUrls, config.stunUrls, config.turnSecret, config.turnLifetimeSeconds),
      archive (config.dataDir, config.diagnosticStorage),
      sharedReports (redis ? std::make_unique<RedisReportArchive> (*redis, config.maxSharedReportBytes)
                           : nullptr),
      assets (config.pageDir), currentVersion (std::make_shared<const VersionReply> (config.version))
{
}

void Api::setVersionReply (VersionReply reply)
{
    // The reply is built before the lock is taken. Readers holding the old pointer keep that reply
    // alive until they finish.
    auto replacement = std::make_shared<const VersionReply> (std::move (reply));
    const std::scoped_lock lock (versionMutex);
    currentVersion = std::move (replacement);
}

std::shared_ptr<const VersionReply> Api::versionReply() const
{
    const std::scoped_lock lock (versionMutex);
    return currentVersion;
}

std::size_t Api::maxBodyBytes() const
{
    // Before the path is known, the larger of the two limits applies; handle then enforces the
    // exact limit for the audience.
    return std::max (config.maxBodyBytes, config.maxDiagnosticBytes);
}

std::size_t Api::maxBodyBytesFor (std::string_view path) const
{
    // An exact string match: a path differing only by a trailing slash gets the general limit.
    return path == "/support/diagnostic" ? config.maxDiagnosticBytes : config.maxBodyBytes;
}

void Api::upkeep()
{
    // Drops expired sessions and idle limiter entries; meant to be called periodically.
    store->removeExpired();
    limiter->removeIdle();
    diagnosticLimiter->removeIdle();
    diagnosticGlobalLimiter->removeIdle();
    bindingLimiter->removeIdle();
}

ApiResponse Api::handle (const ApiRequest& request)
{
    const auto path = splitPath (request.path);
    const auto audience = audienceOf (path);

    ApiResponse reply;
    // Screening comes first, so refused cross-site or non-JSON requests are not counted against
    // the address's rate limit, nor are requests refused for overload.
    if (auto refusal = screen (request))
        reply = std::move (*refusal);
    else if (request.overloaded)
        reply = overloadedReply (audience);
    else if (! limiter->allow (addressKeyOf (request.clientAddress)))
        reply = tooManyRequests (audience);
    else
    {
        try
        {
            // Only the diagnostic endpoint gets the larger limit. For example, a body one byte
            // over maxBodyBytes on "/session/update" gets 413 without being parsed.
            const std::size_t bodyLimit =
                audience == Audience::Diagnostic ? config.maxDiagnosticBytes : config.maxBodyBytes;
            reply = request.body.size() > bodyLimit ? errorReply (audience, 413, "payload_too_large")
                                                    : route (request, path, audience);
        }
        catch (const InvalidField& problem)
        {
            // A body that is not a JSON object is "invalid_json". Any other bad field is
            // "invalid_request", and the field's name is added for every audience except the
            // diagnostic one.
            reply = errorReply (audience, 400, problem.field == "body" ? "invalid_json" : "invalid_request");
            if (problem.field != "body" && audience != Audience::Diagnostic)
                reply.body = compact (OrderedJson{{"error", "invalid_request"}, {"field", problem.field}});
        }
    }

    // Added to every reply, refusals and errors included, after any headers the handler set.
    addCommonHeaders (reply);
    return reply;
}

void Api::addCommonHeaders (ApiResponse& reply)
{
    reply.headers.emplace_back ("Cache-Control", "no-store");
    reply.headers.emplace_back ("X-Content-Type-Options", "nosniff");
    reply.headers.emplace_back ("Referrer-Policy", "no-referrer");
}

std::optional<ApiResponse> Api::screen (const ApiRequest& request) const
{
    // Recomputed from the path because screen takes only the request.
    const auto path = splitPath (request.path);
    const auto audience = audienceOf (path);
    // A web page in the engineer's browser shares the plug-in's address and may post to this service; the
    // browser marks its requests with Origin, which the plug-in never sends.
    const bool pluginEndpoint = ! path.empty() && (path[0] == "session" || path[0] == "turn-credentials" ||
                                                   (path[0] == "support" && request.method == "POST"));
    // Every path under "session" counts, including ones that will turn out to be 404, as do GETs
    // of turn-credentials and every POST under "support".
    if (pluginEndpoint && request.origin)
        return errorReply (audience, 403, "cross_site_request");
    // Only JSON bodies: a form or a text/plain post, which any site may send without asking, is refused.
    // The page's leave goes by sendBeacon, which cannot send JSON without a preflight; it carries nothing
    // but the listener's own key.
    const bool leave = path.size() == 4 && path[0] == "listen" && path[3] == "leave";
    // The exemption needs exactly four segments with "leave" last under "listen"; every other POST
    // needs a JSON content type.
    if (request.method == "POST" && ! leave && ! isJsonContentType (request))
        return errorReply (audience, 415, "unsupported_media_type");
    return std::nullopt;
}

ApiResponse Api::route (const ApiRequest& request, const Segments& path, Audience audience)
{
    // Both branches as views: mixing a literal with the std::string would make a temporary string that the
    // view outlives.
    const std::string_view method =
        request.method == "HEAD" ? std::string_view ("GET") : std::string_view (request.method);
    // HEAD is routed as GET, so it reaches the same handler and the same method checks.
    const bool get = method == "GET";
    const bool post = method == "POST";
    const bool del = method == "DELETE";

    // Fixed names first: "control-token" and "update" have the shape of a studio id.
    if (matches (path, {"session", "control-token"}))
        return post ? issueControlToken (request) : methodNotAllowed (audience, "POST");
    if (matches (path, {"session", "update"}))
        return post ? reportSession (request) : methodNotAllowed (audience, "POST");
    if (matches (path, {"turn-credentials"}))
        return get ? turnCredentials (request) : methodNotAllowed (audience, "GET");
    if (matches (path, {"version"}))
        return get ? version() : methodNotAllowed (audience, "GET");
    if (matches (path, {"pelko"}))
        return get ? productPage() : methodNotAllowed (audience, "GET");
    if (matches (path, {"pelko", "support"}))
        return get ? supportPage() : methodNotAllowed (audience, "GET");
    if (matches (path, {"support", "diagnostic"}))
        return post ? storeDiagnostic (request) : methodNotAllowed (audience, "POST");
    // Only these two file names are served; any other "/static/x" falls through to 404.
    if (matches (path, {"static", "*"}) && (path[1] == "listener.js" || path[1] == "listener.css"))
        return get ? pageFile (path[1]) : methodNotAllowed (audience, "GET");

    const bool sessionPath = path.size() >= 2 && path[0] == "session";
    const bool listenPath = path.size() >= 2 && path[0] == "listen";
    if (! sessionPath && ! listenPath)
        return errorReply (audience, 404, "not_found");

    const std::string_view studioId = path[1];
    // Checked before the studio key, so a malformed id gets 400 and never reaches studioKeys.
    if (! isValidStudioId (studioId))
        return errorReply (audience, 400, "invalid_studio_id");

    if (sessionPath)
    {
        // Every session path, unknown ones included, needs a proven studio key before any 404, so
        // an unauthenticated caller cannot probe which paths exist.
        if (auto refusal = refuseUnlessStudio (request, studioId))
            return *refusal;
        if (path.size() == 2)
            return get   ? listenerTable (request, studioId)
                   : del ? endSession (request, studioId)
                         : methodNotAllowed (audience, "GET, DELETE");
        if (matches (path, {"session", "*", "pause"}) || matches (path, {"session", "*", "resume"}))
            return post ? setPaused (request, studioId, path[2] == "pause")
                        : methodNotAllowed (audience, "POST");
        // "/session/<id>/listener/<lid>" is DELETE only; with a fifth segment of "answer" it is
        // GET, with "offer" it is POST, and anything else gets 404.
        if (path.size() >= 4 && path.size() <= 5 && path[2] == "listener")
        {
            const std::string_view listenerId = path[3];
            if (! isValidListenerId (listenerId))
                return errorReply (audience, 400, "invalid_listener_id");
            if (path.size() == 4)
                return del ? dropListener (request, studioId, listenerId)
                           : methodNotAllowed (audience, "DELETE");
            if (path[4] == "answer")
                return get ? answerOf (request, studioId, listenerId) : methodNotAllowed (audience, "GET");
            if (path[4] == "offer")
                return post ? storeOffer (request, studioId, listenerId)
                            : methodNotAllowed (audience, "POST");
        }
        return errorReply (audience, 404, "not_found");
    }

    // The listen paths carry no studio key; only the listener id's shape is checked here, and the
    // listener key is for the store to check.
    if (path.size() == 2)
        return get ? listenPage (studioId) : methodNotAllowed (audience, "GET");
    if (matches (path, {"listen", "*", "join"}))
        return post ? join (request, studioId) : methodNotAllowed (audience, "POST");
    if (path.size() == 4)
    {
        const std::string_view listenerId = path[2];
        if (! isValidListenerId (listenerId))
            return errorReply (audience, 400, "invalid_listener_id");
        if (path[3] == "state")
            return get ? listenerState (request, studioId, listenerId) : methodNotAllowed (audience, "GET");
        if (path[3] == "answer")
            return post ? listenerAnswer (request, studioId, listenerId)
                        : methodNotAllowed (audience, "POST");
        if (path[3] == "listening")
            return post ? listenerListening (request, studioId, listenerId)
                        : methodNotAllowed (audience, "POST");
        // The only POST exempt from the JSON content-type rule in screen.
        if (path[3] == "leave")
            return post ? listenerLeave (request, studioId, listenerId) : methodNotAllowed (audience, "POST");
    }
    return errorReply (audience, 404, "not_found");
}

//==============================================================================================================
// The plug-in's endpoints

ApiResponse Api::issueControlToken (const ApiRequest& request)
{
    // bodyObject and requireString throw InvalidField for a body that is not an object or a
    // missing, non-string or longer-than-64 studioId; handle turns that into a 400.
    const Json body = bodyObject (request.body);
    const auto studioId = requireString (body, "studioId", 64);
    if (! isValidStudioId (studioId))
        return errorReply (Audience::Plugin, 400, "invalid_studio_id");
    // The key is checked after the body, so a malformed request gets 400 before a missing key gets
    // 401.
    if (auto refusal = refuseUnlessStudio (request, studioId))
        return *refusal;

    auto issued = store->issueControlToken (studioId, request.clientAddress);
    if (! issued.ok())
    {
        // Only a session held by another machine is logged; other store refusals just get their
        // reply.
        if (issued.error == StoreError::SessionInUse)
            logLine ("session " + std::string (loggableStudioId (studioId)) + ": refused to " +
                     request.clientAddress + ", another machine streams it");
        return storeErrorReply (Audience::Plugin, issued.error);
    }
    logLine ("session " + std::string (loggableStudioId (studioId)) + ": started by " +
             request.clientAddress);
    return jsonReply (200, OrderedJson{{"token", issued.value}});
}

ApiResponse Api::reportSession (const ApiRequest& request)
{
    const Json body = bodyObject (request.body);
    const auto studioId = requireString (body, "studioId", 64);
    if (! isValidStudioId (studioId))
        return errorReply (Audience::Plugin, 400, "invalid_studio_id");
    SessionReport report;
    // bufferMs must be present, but any value is then clamped to 0..maxBufferMs, with 0 as the
    // fallback clampedInteger is given.
    if (! body.contains ("bufferMs"))
        throw InvalidField ("bufferMs");
    report.bufferMs = static_cast<int> (clampedInteger (body, "bufferMs", 0, maxBufferMs, 0));
    report.pluginVersion = truncatedString (body, "pluginVersion", 64);
    report.daw = truncatedString (body, "daw", 256);
    if (auto refusal = refuseUnlessStudio (request, studioId))
        return *refusal;

    auto token = presentedToken (request);
    // An absent token goes to the store as ""; only a token of the wrong shape is refused here,
    // without asking the store.
    if (token && ! isValidSecret (*token))
        return errorReply (Audience::Plugin, 403, "invalid_token");
    auto result = store->reportSession (studioId, token.value_or (""), request.clientAddress, report);
    if (! result.ok())
        return storeErrorReply (Audience::Plugin, result.error);
    logLine ("session " + std::string (loggableStudioId (studioId)) + ": buffer " +
             std::to_string (report.bufferMs) + " ms, plug-in " + report.pluginVersion + ", host " +
             report.daw);
    return jsonReply (200, OrderedJson{{"ok", true}});
}

ApiResponse Api::setPaused (const ApiRequest& request, std::string_view studioId, bool paused)
{
    auto token = presentedToken (request);
    if (token && ! isValidSecret (*token))
        return errorReply (Audience::Plugin, 403, "invalid_token");
    auto result = store->setPaused (studioId, token.value_or (""), request.clientAddress, paused);
    if (! result.ok())
        return storeErrorReply (Audience::Plugin, result.error);
    return jsonReply (200, OrderedJson{{"paused", paused}});
}

ApiResponse Api::endSession (const ApiRequest& request, std::string_view studioId)
{
    auto token = presentedToken (request);
    if (token && ! isValidSecret (*token))
        return errorReply (Audience::Plugin, 403, "invalid_token");
    auto result = store->endSession (studioId, token.value_or (""), request.clientAddress);
    if (! result.ok())
        return storeErrorReply (Audience::Plugin, result.error);
    logLine ("session " + std::string (loggableStudioId (studioId)) + ": ended by " + request.clientAddress);
    return jsonReply (200, OrderedJson{{"ended", true}});
}

std::optional<ApiResponse> Api::refuseUnlessStudio (const ApiRequest& request, std::string_view studioId)
{
    // The listen link (the studio id) is known to every listener; only the studio's key, which never leaves
    // its machines, controls the session: polling it, offering, reading answers, removing listeners.
    if (! request.studioKey || request.studioKey->empty())
        return errorReply (Audience::Plugin, 401, "missing_studio_key");
    if (! StudioKeys::isValidKey (*request.studioKey))
        return errorReply (Audience::Plugin, 403, "invalid_studio_key");
    // prove decides when to call the callback, which charges the binding budget for the client's
    // address and reports whether it allows the binding.
    const auto verdict =
        studioKeys->prove (studioId, *request.studioKey,
                           [&] { return bindingLimiter->allow (addressKeyOf (request.clientAddress)); });
    switch (verdict)
    {
    case StudioKeys::Verdict::Proven:
        return std::nullopt;
    case StudioKeys::Verdict::Bound:
        // A first use that binds the key to the studio is allowed and logged.
        logUnauthenticated ("studio " + std::string (loggableStudioId (studioId)) + ": key bound by " +
                            request.clientAddress);
        return std::nullopt;
    case StudioKeys::Verdict::Mismatch:
        return errorReply (Audience::Plugin, 403, "session_in_use");
    case StudioKeys::Verdict::Refused:
        break;
    }
    // Refused, the one remaining verdict, gets the generic busy word rather than a reason.
    return errorReply (Audience::Plugin, 403, "service_temporarily_unavailable");
}

ApiResponse Api::listenerTable (const ApiRequest& request, std::string_view studioId)
{
    auto table =
        store->listenerTable (studioId, presentedToken (request).value_or (""), request.clientAddress);
    if (! table.ok())
        return storeErrorReply (Audience::Plugin, table.error);

    OrderedJson listeners = OrderedJson::object();
    for (const auto& row : table.value.listeners)
        listeners[row.listenerId] = OrderedJson{
            {"hasOffer", row.hasOffer}, {"hasAnswer", row.hasAnswer}, {"listening", row.listening}};
    return jsonReply (200, OrderedJson{{"listeners", std::move (listeners)}, {"paused", table.value.paused}});
}

ApiResponse Api::answerOf (const ApiRequest& request, std::string_view studioId, std::string_view listenerId)
{
    auto answer =
        store->answerOf (studioId, listenerId, presentedToken (request).value_or (""), request.clientAddress);
    if (! answer.ok())
        return storeErrorReply (Audience::Plugin, answer.error);
    return jsonReply (200,
                      OrderedJson{{"answer", answer.value.sdp}, {"candidates", answer.value.candidates}});
}

ApiResponse Api::storeOffer (const ApiRequest& request, std::string_view studioId,
                             std::string_view listenerId)
{
    const Json body = bodyObject (request.body);
    // requireSdp and candidateList throw InvalidField on a missing or malformed offer or candidate
    // list.
    SdpBundle offer{requireSdp (body, "offer"), candidateList (body, "iceCandidates")};
    const auto bufferMs = static_cast<int> (clampedInteger (body, "bufferMs", 0, maxBufferMs, 0));
    auto result = store->storeOffer (studioId, listenerId, presentedToken (request).value_or (""),
                                     request.clientAddress, std::move (offer), bufferMs);
    if (! result.ok())
        return storeErrorReply (Audience::Plugin, result.error);
    return jsonReply (200, OrderedJson{{"ok", true}});
}

ApiResponse Api::dropListener (const ApiRequest& request, std::string_view studioId,
                               std::string_view listenerId)
{
    auto result = store->dropListener (studioId, listenerId, presentedToken (request).value_or (""),
                                       request.clientAddress);
    if (! result.ok())
        return storeErrorReply (Audience::Plugin, result.error);
    return jsonReply (200, OrderedJson{{"removed", true}});
}

ApiResponse Api::turnCredentials (const ApiRequest& request)
{
    // Without TURN servers, only STUN entries are handed out, to anyone and with an empty user,
    // since they cost no relay bandwidth.
    if (config.turnUrls.empty())
        return jsonReply (200, iceServerArray (turn.issue ("", clock.wallClockMillis())));

    // The TURN relay costs bandwidth: credentials go to the machine streaming the session and to its
    // listener pages only.
    auto sessionIt = request.query.find ("sessionId");
    if (sessionIt == request.query.end() || ! isValidStudioId (sessionIt->second))
        return errorReply (Audience::Plugin, 400, "invalid_studio_id");
    const std::string& studioId = sessionIt->second;
    auto listenerIt = request.query.find ("listenerId");
    // A caller counts as a listener only when the query names a listener id and the listener key
    // header matches that listener in the store.
    const bool isListener = listenerIt != request.query.end() && request.listenerKey &&
                            store->isListener (studioId, listenerIt->second, *request.listenerKey);
    // Otherwise the session's holder is recognised by its client address alone.
    if (! isListener && ! store->isHeldBy (studioId, request.clientAddress))
        return errorReply (Audience::Plugin, 403, "not_authorized");
    // The user name differs between the studio machine and each listener, so each gets its own
    // TURN user.
    return jsonReply (200, iceServersJson (isListener ? turnUserOfListener (studioId, listenerIt->second)
                                                      : turnUserOfStudio (studioId)));
}

std::string Api::turnUserOfStudio (std::string_view studioId)
{
    return "studio-" + std::string (loggableStudioId (studioId));
}

std::string Api::turnUserOfListener (std::string_view studioId, std::string_view listenerId)
{
    return "listener-" + std::string (loggableStudioId (studioId)) + "-" + std::string (listenerId);
}

OrderedJson Api::iceServersJson (std::string_view user) const
{
    return iceServerArray (turn.issue (user, clock.wallClockMillis()));
}

ApiResponse Api::version() const
{
    // Written compactly and in this order: the plug-in finds the values by searching for "key":" and
    // "key": in the text.
    const auto current = versionReply();
    OrderedJson reply = OrderedJson::object();
    // latestVersion is left out when empty; the other three keys are always written, in this
    // order.
    if (! current->latestVersion.empty())
        reply["latestVersion"] = current->latestVersion;
    reply["required"] = current->required;
    reply["message"] = current->message;
    reply["downloadUrl"] = current->downloadUrl;
    return jsonReply (200, reply);
}

namespace
{
ApiResponse htmlPage (std::string body)
{
    ApiResponse reply;
    reply.contentType = "text/html; charset=utf-8";
    reply.body = std::move (body);
    // Inline style only: the pages have no script and load nothing.
    reply.headers.emplace_back ("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; "
                                                           "base-uri 'none'; form-action 'none'; "
                                                           "frame-ancestors 'none'");
    reply.headers.emplace_back ("X-Frame-Options", "DENY");
    return reply;
}
} // namespace

ApiResponse Api::productPage() const
{
    return htmlPage (productPageHtml (*versionReply()));
}

ApiResponse Api::supportPage() const
{
    return htmlPage (supportPageHtml());
}

ApiResponse Api::storeDiagnostic (const ApiRequest& request)
{
    // The per-address limit comes before the global one, so one address that asks too often cannot
    // use up the shared budget.
    if (! diagnosticLimiter->allow (addressKeyOf (request.clientAddress)))
        return tooManyRequests (Audience::Diagnostic);
    // Many addresses together are held to one budget too: the reports go to one file on one disk.
    if (! diagnosticGlobalLimiter->allow ("all"))
        return overloadedReply (Audience::Diagnostic);

    auto report = parseOrderedJson (request.body);
    if (! report || ! report->is_object())
        return errorReply (Audience::Diagnostic, 400, "invalid_report");

    // 32 symbols without I, O, 0 and 1. Eight of them give 32^8 = 2^40 references per day stamp.
    static constexpr std::string_view alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    const auto now = clock.wallClockMillis();
    const std::string reference =
        "R-" + utcStamp (now, "%Y%m%d") + "-" + randomFromAlphabet (random, alphabet, 8);
    OrderedJson entry{{"reference", reference}, {"receivedAt", utcStamp (now, "%Y-%m-%dT%H:%M:%SZ")}};
    // The report is stored whole after the service's own two fields.
    entry["report"] = std::move (*report);

    std::string error;
    const auto line = compact (entry);
    // With a shared store the report goes to Redis (any instance finds it by its reference); there, a spent
    // budget and an unreachable Redis are one refusal.
    const auto result =
        sharedReports ? (sharedReports->append (reference, line, error) ? DiagnosticArchive::Result::Stored
                                                                        : DiagnosticArchive::Result::Failed)
                      : archive.append (line, error);
    // Busy and Full can come only from the local archive; the Redis path yields only Stored or
    // Failed.
    switch (result)
    {
    case DiagnosticArchive::Result::Stored:
        break;
    case DiagnosticArchive::Result::Busy:
        return overloadedReply (Audience::Diagnostic);
    case DiagnosticArchive::Result::Full:
        logUnauthenticated ("diagnostic report " + reference + " refused: the storage limit is reached");
        return errorReply (Audience::Diagnostic, 503, "storage_full");
    case DiagnosticArchive::Result::Failed:
        logUnauthenticated ("diagnostic report " + reference + " could not be stored: " + error);
        return errorReply (Audience::Diagnostic, 503, "storage_unavailable");
    }
    // Reached only for Stored; every other result has returned above.
    logUnauthenticated ("diagnostic report " + reference + " stored");
    return jsonReply (200, OrderedJson{{"reference", reference}});
}
} // namespace orvane::service
