// The endpoints of the listener page: the page itself, joining, the poll that carries the plug-in's offer,
// the answer, the listening report and leaving.

#include "Api.h"

#include "ApiSupport.h"
#include "Ids.h"

namespace orvane::service
{
using namespace api;

namespace
{
constexpr auto browser = Api::Audience::Browser;

/** How often the page polls, ms; well inside the listener time-out. */
constexpr int pollIntervalMs = 1000;

// Offline, and any value outside the three named ones, falls through to "offline".
const char* stateWord (SessionState state)
{
    switch (state)
    {
    case SessionState::Live:
        return "live";
    case SessionState::Paused:
        return "paused";
    case SessionState::Offline:
        break;
    }
    return "offline";
}

/** The key that proves a request comes from the listener's own page; nullopt sends a refusal. */
std::optional<std::string_view> listenerKeyOf (const ApiRequest& request, const Json* body = nullptr)
{
    // The header is used first. An empty header counts as absent, so the key in the body is tried
    // next.
    if (request.listenerKey && ! request.listenerKey->empty())
        return std::string_view (*request.listenerKey);
    // navigator.sendBeacon, used when the page closes, cannot set headers: leave carries the key in its body.
    if (body != nullptr)
        if (auto it = body->find ("listenerKey"); it != body->end() && it->is_string())
            return std::string_view (it->get_ref<const std::string&>());
    return std::nullopt;
}

ApiResponse missingKey()
{
    return errorReply (browser, 401, "missing_listener_key");
}
} // namespace

// A name with no file gives 404 not_found. Otherwise the Content-Type comes from the file's
// extension and the bytes are moved into the reply.
ApiResponse Api::pageFile (std::string_view name) const
{
    auto content = assets.get (name);
    if (! content)
        return errorReply (browser, 404, "not_found");
    ApiResponse reply;
    reply.contentType = std::string (PageAssets::contentTypeOf (name));
    reply.body = std::move (*content);
    return reply;
}

ApiResponse Api::listenPage (std::string_view) const
{
    // The page reads the studio id from its own address; nothing from the request is written into it.
    ApiResponse reply = pageFile ("listen.html");
    // Scripts, styles and connections may come only from this origin. Media may also come from
    // blob: addresses for the stream. Framing is refused both here and by X-Frame-Options.
    reply.headers.emplace_back (
        "Content-Security-Policy",
        "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
        "img-src 'self' data:; media-src 'self' blob:; base-uri 'none'; form-action 'none'; "
        "frame-ancestors 'none'");
    reply.headers.emplace_back ("X-Frame-Options", "DENY");
    // The page plays a stream; it needs no camera, microphone, location or other device.
    reply.headers.emplace_back ("Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=(), "
                                                      "usb=(), serial=(), bluetooth=(), midi=()");
    return reply;
}

ApiResponse Api::join (const ApiRequest& request, std::string_view studioId)
{
    // The store decides whether the join is accepted, and storeErrorReply turns its error into the
    // reply. On success the page gets its id, the key it must send from then on, and the poll
    // interval.
    auto joined = store->join (studioId, request.clientAddress);
    if (! joined.ok())
        return storeErrorReply (browser, joined.error);
    return jsonReply (200, OrderedJson{{"listenerId", joined.value.listenerId},
                                       {"listenerKey", joined.value.listenerKey},
                                       {"pollMs", pollIntervalMs}});
}

ApiResponse Api::listenerState (const ApiRequest& request, std::string_view studioId,
                                std::string_view listenerId)
{
    auto key = listenerKeyOf (request);
    if (! key)
        return missingKey();
    // The store checks the key against the listener; a refusal comes back as a store error.
    auto view = store->visit (studioId, listenerId, *key);
    if (! view.ok())
        return storeErrorReply (browser, view.error);

    OrderedJson reply{{"state", stateWord (view.value.state)},
                      {"bufferMs", view.value.bufferMs},
                      {"offerSeq", view.value.offerSeq},
                      {"sessionEpoch", view.value.sessionEpoch},
                      {"pollMs", pollIntervalMs}};
    // The offer and the ICE servers go out only while an offer is pending. The TURN user in
    // iceServers is derived from the studio and listener ids.
    if (view.value.pendingOffer)
    {
        reply["offer"] = OrderedJson{{"sdp", view.value.pendingOffer->sdp},
                                     {"candidates", view.value.pendingOffer->candidates}};
        reply["iceServers"] = iceServersJson (turnUserOfListener (studioId, listenerId));
    }
    return jsonReply (200, reply);
}

ApiResponse Api::listenerAnswer (const ApiRequest& request, std::string_view studioId,
                                 std::string_view listenerId)
{
    auto key = listenerKeyOf (request);
    if (! key)
        return missingKey();
    const Json body = bodyObject (request.body);
    // The range starts at 1, so the cast to unsigned below never sees a negative value.
    const auto offerSeq = requireInteger (body, "offerSeq", 1, std::numeric_limits<std::int64_t>::max());
    // The answer is the SDP text plus its candidate list, stored together as one bundle.
    SdpBundle answer{requireSdp (body, "answer"), candidateList (body, "candidates")};
    auto result = store->storeAnswer (studioId, listenerId, *key, static_cast<std::uint64_t> (offerSeq),
                                      std::move (answer));
    if (! result.ok())
        return storeErrorReply (browser, result.error);
    return jsonReply (200, OrderedJson{{"ok", true}});
}

ApiResponse Api::listenerListening (const ApiRequest& request, std::string_view studioId,
                                    std::string_view listenerId)
{
    auto key = listenerKeyOf (request);
    if (! key)
        return missingKey();
    const Json body = bodyObject (request.body);
    // The reply echoes the value that was stored.
    const bool listening = requireBool (body, "listening");
    auto result = store->setListening (studioId, listenerId, *key, listening);
    if (! result.ok())
        return storeErrorReply (browser, result.error);
    return jsonReply (200, OrderedJson{{"listening", listening}});
}

ApiResponse Api::listenerLeave (const ApiRequest& request, std::string_view studioId,
                                std::string_view listenerId)
{
    // An empty body stands for an empty object, so a leave whose key comes in the header needs no
    // body. Any other body must parse as a JSON object, or the reply is 400 invalid_json.
    const auto body = request.body.empty() ? std::optional<Json> (Json::object()) : parseJson (request.body);
    if (! body || ! body->is_object())
        return errorReply (browser, 400, "invalid_json");
    // The key is looked up after parsing because the body may carry it. body stays in scope, so
    // the view into it is valid through leave.
    auto key = listenerKeyOf (request, &*body);
    if (! key)
        return missingKey();
    auto result = store->leave (studioId, listenerId, *key);
    if (! result.ok())
        return storeErrorReply (browser, result.error);
    return jsonReply (200, OrderedJson{{"left", true}});
}
} // namespace orvane::service
