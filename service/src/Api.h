#pragma once

#include "Clock.h"
#include "DiagnosticArchive.h"
#include "Json.h"
#include "PageAssets.h"
#include "Random.h"
#include "RateLimiter.h"
#include "RedisClient.h"
#include "RedisStore.h"
#include "ServiceConfig.h"
#include "SessionStore.h"
#include "StudioKeys.h"
#include "TurnCredentials.h"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::service
{
/** One request as the HTTP layer hands it over. */
struct ApiRequest
{
    std::string method; // "GET", "POST", "DELETE", ...; HEAD is answered like GET
    std::string path;   // percent-decoded, without the query
    std::map<std::string, std::string> query;
    std::string body;
    std::string clientAddress;
    std::optional<std::string> sessionToken; // the "X-Session-Token" header
    std::optional<std::string> listenerKey;  // the "X-Listener-Key" header
    std::optional<std::string> studioKey;    // the "X-Studio-Key" header
    std::optional<std::string> contentType;  // the "Content-Type" header
    std::optional<std::string> origin; // the "Origin" header, which browsers send on cross-site requests
    /** The HTTP layer has more connections waiting than it should; the request is refused cheaply. */
    bool overloaded = false;
};

/** One reply. */
struct ApiResponse
{
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

/** Everything the listening service does, independent of the HTTP server that carries it: routing, input
    checks, rate limits, and the replies of every endpoint. Safe to call from many threads at once. */
class Api
{
public:
    Api (const ServiceConfig& config, const Clock& clock, RandomSource& random);

    ApiResponse handle (const ApiRequest& request);

    /** The refusal that a request gets from its method, path and headers alone, checked before its body is
        read (handle() checks it too): a POST whose body is not JSON (the page's leave beacon aside), or a
        request to the plug-in's endpoints that a web page made (it carries Origin). */
    std::optional<ApiResponse> screen (const ApiRequest& request) const;

    /** Adds the headers every reply carries. */
    static void addCommonHeaders (ApiResponse& reply);

    /** Drops expired sessions, listeners and rate-limit entries; called about once a second. */
    void upkeep();

    /** The largest body any endpoint accepts; the HTTP layer refuses longer ones before reading them. */
    std::size_t maxBodyBytes() const;
    /** The largest body the endpoint at path accepts (the path as the request line has it). */
    std::size_t maxBodyBytesFor (std::string_view path) const;

    Store& sessions() { return *store; }

    /** Replaces what GET /version and the product page report (a configuration reload); any thread.
        Requests already running finish with the reply they started with. */
    void setVersionReply (VersionReply reply);
    /** The version reply in force. */
    std::shared_ptr<const VersionReply> versionReply() const;

    /** Who calls an endpoint decides how a refusal is worded: the plug-in backs off on a 403 with
        "service_temporarily_unavailable", a browser understands 429 and 503, and the plug-in's diagnostic
        sender takes any JSON object as success, so refusals there are not objects. */
    enum class Audience
    {
        Plugin,
        Diagnostic,
        Browser,
    };

private:
    using Segments = std::vector<std::string_view>;

    ApiResponse route (const ApiRequest& request, const Segments& path, Audience audience);

    // Endpoints used by the plug-in.
    ApiResponse issueControlToken (const ApiRequest& request);
    ApiResponse reportSession (const ApiRequest& request);
    ApiResponse setPaused (const ApiRequest& request, std::string_view studioId, bool paused);
    ApiResponse endSession (const ApiRequest& request, std::string_view studioId);
    ApiResponse listenerTable (const ApiRequest& request, std::string_view studioId);
    ApiResponse answerOf (const ApiRequest& request, std::string_view studioId, std::string_view listenerId);
    ApiResponse storeOffer (const ApiRequest& request, std::string_view studioId,
                            std::string_view listenerId);
    ApiResponse dropListener (const ApiRequest& request, std::string_view studioId,
                              std::string_view listenerId);
    ApiResponse turnCredentials (const ApiRequest& request);
    ApiResponse version() const;
    ApiResponse productPage() const;
    ApiResponse supportPage() const;
    ApiResponse storeDiagnostic (const ApiRequest& request);

    // Endpoints used by the listener page.
    ApiResponse pageFile (std::string_view name) const;
    ApiResponse listenPage (std::string_view studioId) const;
    ApiResponse join (const ApiRequest& request, std::string_view studioId);
    ApiResponse listenerState (const ApiRequest& request, std::string_view studioId,
                               std::string_view listenerId);
    ApiResponse listenerAnswer (const ApiRequest& request, std::string_view studioId,
                                std::string_view listenerId);
    ApiResponse listenerListening (const ApiRequest& request, std::string_view studioId,
                                   std::string_view listenerId);
    ApiResponse listenerLeave (const ApiRequest& request, std::string_view studioId,
                               std::string_view listenerId);

    OrderedJson iceServersJson (std::string_view user) const;
    /** Who a TURN credential is for, in its user name, so that a relay in the TURN server's log can be
        traced to a session and a listener: the studio id's loggable part, and the listener's id. */
    static std::string turnUserOfStudio (std::string_view studioId);
    static std::string turnUserOfListener (std::string_view studioId, std::string_view listenerId);

    /** Nothing when the request proves the studio's key (binding a free studio id to it), else the
        refusal. Every request of the studio's plug-in about its session passes here first. */
    std::optional<ApiResponse> refuseUnlessStudio (const ApiRequest& request, std::string_view studioId);

    const ServiceConfig config;
    const Clock& clock;
    RandomSource& random;
    /** The shared store, when the configuration names one; everything below then keeps its state there. */
    std::unique_ptr<RedisClient> redis;
    std::unique_ptr<Store> store;
    std::unique_ptr<RequestLimiter> limiter;
    std::unique_ptr<RequestLimiter> diagnosticLimiter;
    std::unique_ptr<RequestLimiter> diagnosticGlobalLimiter; // one bucket for everybody
    std::unique_ptr<RequestLimiter> bindingLimiter;
    std::unique_ptr<StudioKeys> studioKeys;
    TurnCredentialIssuer turn;
    DiagnosticArchive archive;
    std::unique_ptr<RedisReportArchive> sharedReports; // instead of the archive, with a shared store
    PageAssets assets;

    mutable std::mutex versionMutex;
    std::shared_ptr<const VersionReply> currentVersion; // guarded by versionMutex; replaced, never changed
};
} // namespace orvane::service
