/*
 * Builds the JSON replies and refusals that the API handlers return, and reads and checks fields
 * of request bodies. A handler checks isJsonContentType, turns the body into an object with
 * bodyObject, then pulls each field through a reader. Any reader that finds a wrong shape throws
 * InvalidField naming the field. storeErrorReply turns a StoreError into a status and an error
 * word. Every refusal goes through errorReply, which wraps it in an array for the Diagnostic
 * audience.
 */
#include "ApiSupport.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

namespace orvane::service::api
{
// The body is serialized here with compact, so the reply carries text, not a JSON value. Headers
// start empty; callers may append to them, as storeErrorReply does with Retry-After.
ApiResponse jsonReply (int status, const OrderedJson& body)
{
    ApiResponse response;
    response.status = status;
    response.body = compact (body);
    return response;
}

ApiResponse errorReply (Api::Audience audience, int status, std::string_view word)
{
    OrderedJson error{{"error", word}};
    // The plug-in's diagnostic sender reports success for any JSON object, whatever the status: a refusal
    // there must not be an object, or the user would be told the report was sent.
    return jsonReply (status, audience == Api::Audience::Diagnostic ? OrderedJson::array ({error}) : error);
}

// Browser callers see 503, or 429 with Retry-After, for capacity problems. Other audiences get 403
// "service_temporarily_unavailable" for those same cases. None, and any value the switch does not
// list, fall through to a 500 "internal_error".
ApiResponse storeErrorReply (Api::Audience audience, StoreError error)
{
    switch (error)
    {
    // None is not a failure, yet it still ends in the 500 below.
    case StoreError::None:
        break;
    case StoreError::SessionInUse:
        return errorReply (audience, 403, "session_in_use");
    case StoreError::ServiceUnavailable:
    case StoreError::StoreUnavailable:
        return audience == Api::Audience::Browser
                   ? errorReply (audience, 503, "service_temporarily_unavailable")
                   : errorReply (audience, 403, "service_temporarily_unavailable");
    case StoreError::AddressLimit:
        if (audience == Api::Audience::Browser)
        {
            auto reply = errorReply (audience, 429, "too_many_sessions");
            reply.headers.emplace_back ("Retry-After", "30");
            return reply;
        }
        return errorReply (audience, 403, "service_temporarily_unavailable");
    case StoreError::MissingToken:
        return errorReply (audience, 401, "missing_token");
    case StoreError::InvalidToken:
        return errorReply (audience, 403, "invalid_token");
    case StoreError::ListenerNotFound:
        return errorReply (audience, 404, "listener_not_found");
    case StoreError::InvalidListenerKey:
        return errorReply (audience, 403, "invalid_listener_key");
    case StoreError::NoAnswer:
        return errorReply (audience, 404, "no_answer");
    case StoreError::NoOffer:
        return errorReply (audience, 409, "no_offer");
    case StoreError::OfferSuperseded:
        return errorReply (audience, 409, "offer_superseded");
    case StoreError::SessionFull:
        return errorReply (audience, 403, "session_full");
    }
    return errorReply (audience, 500, "internal_error");
}

bool isJsonContentType (const ApiRequest& request)
{
    if (! request.contentType)
        return false;
    std::string_view type (*request.contentType);
    // Drops parameters after ';' and then the surrounding spaces and tabs: " Application/JSON ;
    // charset=utf-8" becomes "Application/JSON", which then matches case-insensitively.
    type = type.substr (0, type.find (';'));
    while (! type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.remove_suffix (1);
    while (! type.empty() && (type.front() == ' ' || type.front() == '\t'))
        type.remove_prefix (1);
    constexpr std::string_view json = "application/json";
    // The length check comes first, so std::equal stays within json. Only the request side is
    // lowered, because the literal is already lower case.
    return type.size() == json.size() &&
           std::equal (type.begin(), type.end(), json.begin(),
                       [] (char a, char b) { return std::tolower (static_cast<unsigned char> (a)) == b; });
}

Json bodyObject (const std::string& body)
{
    auto parsed = parseJson (body);
    // A body that does not parse and a body that parses to an array, string or number both end as
    // InvalidField("body").
    if (! parsed || ! parsed->is_object())
        throw InvalidField ("body");
    return std::move (*parsed);
}

std::string optionalString (const Json& object, const char* key, std::size_t maxLength)
{
    auto it = object.find (key);
    // An absent key and an explicit null both read as the empty string. maxLength counts bytes,
    // not characters.
    if (it == object.end() || it->is_null())
        return {};
    if (! it->is_string() || it->get_ref<const std::string&>().size() > maxLength)
        throw InvalidField (key);
    return it->get<std::string>();
}

std::string requireString (const Json& object, const char* key, std::size_t maxLength)
{
    auto text = optionalString (object, key, maxLength);
    // A present but empty string is refused just like a missing one.
    if (text.empty())
        throw InvalidField (key);
    return text;
}

namespace
{
/** The integer under key and whether it lies within [minimum, maximum]; nothing when the key is absent or
    null. Throws InvalidField when the value is not an integer. */
std::optional<std::pair<std::int64_t, bool>> integerField (const Json& object, const char* key,
                                                           std::int64_t minimum, std::int64_t maximum)
{
    auto it = object.find (key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (! it->is_number_integer())
        throw InvalidField (key);
    // A value above INT64_MAX cannot be read as int64_t, so any unsigned value above maximum is
    // reported as maximum and out of range before the signed read. For example, maximum 1000 with
    // 18446744073709551615 gives {1000, false}.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t> (maximum))
        return std::pair{maximum, false};
    const auto value = it->get<std::int64_t>();
    // Floats were refused above, so 2.0 is invalid even though it is integral.
    return std::pair{value, value >= minimum && value <= maximum};
}
} // namespace

std::int64_t optionalInteger (const Json& object, const char* key, std::int64_t minimum, std::int64_t maximum,
                              std::int64_t fallback)
{
    const auto field = integerField (object, key, minimum, maximum);
    if (! field)
        return fallback;
    // Out-of-range values are refused, not clamped. With range [0, 10000], 10001 throws, while an
    // absent key returns fallback.
    if (! field->second)
        throw InvalidField (key);
    return field->first;
}

std::int64_t clampedInteger (const Json& object, const char* key, std::int64_t minimum, std::int64_t maximum,
                             std::int64_t fallback)
{
    const auto field = integerField (object, key, minimum, maximum);
    // With range [0, 1000], -5 gives 0 and 5000 gives 1000. Non-integers still throw inside
    // integerField.
    return field ? std::clamp (field->first, minimum, maximum) : fallback;
}

std::string truncatedString (const Json& object, const char* key, std::size_t maxBytes)
{
    auto it = object.find (key);
    if (it == object.end() || it->is_null())
        return {};
    if (! it->is_string())
        throw InvalidField (key);
    auto text = it->get<std::string>();
    if (text.size() > maxBytes)
    {
        // Cut at a character boundary: never in the middle of a UTF-8 sequence.
        auto end = maxBytes;
        // text[end] is inside the string because end starts at maxBytes, which is below size. The
        // loop steps back over continuation bytes (10xxxxxx) so the cut falls before a lead byte.
        // For example, "aé" is 'a', 0xC3, 0xA9; with maxBytes 2, index 2 is a continuation byte,
        // end becomes 1, and the result is "a".
        while (end > 0 && (static_cast<unsigned char> (text[end]) & 0xc0) == 0x80)
            --end;
        text.resize (end);
    }
    return text;
}

std::int64_t requireInteger (const Json& object, const char* key, std::int64_t minimum, std::int64_t maximum)
{
    // optionalInteger alone would return the fallback 0 for a missing key; this check makes
    // absence an error instead.
    if (! object.contains (key))
        throw InvalidField (key);
    return optionalInteger (object, key, minimum, maximum, 0);
}

bool requireBool (const Json& object, const char* key)
{
    auto it = object.find (key);
    // Only real JSON booleans count; 0, 1 and "true" are refused.
    if (it == object.end() || ! it->is_boolean())
        throw InvalidField (key);
    return it->get<bool>();
}

std::string requireSdp (const Json& object, const char* key)
{
    auto sdp = requireString (object, key, maxSdpBytes);
    // CR and LF are the only control bytes allowed, since SDP lines end in CRLF. Tabs and every
    // byte of 0x7f or above, so any UTF-8, are refused whether char is signed or not.
    const bool printable = std::all_of (
        sdp.begin(), sdp.end(), [] (char c) { return (c >= 0x20 && c < 0x7f) || c == '\r' || c == '\n'; });
    if (! sdp.starts_with ("v=0") || ! printable || sdp.find ("\nm=audio ") == std::string::npos)
        throw InvalidField (key);
    return sdp;
}

std::vector<std::string> candidateList (const Json& object, const char* key)
{
    auto it = object.find (key);
    if (it == object.end() || it->is_null())
        return {};
    // The count limit is checked before any element is read, so an oversized array is refused
    // without walking it.
    if (! it->is_array() || it->size() > maxCandidates)
        throw InvalidField (key);
    std::vector<std::string> candidates;
    std::size_t totalBytes = 0;
    for (const auto& element : *it)
    {
        if (! element.is_string())
            throw InvalidField (key);
        const auto& line = element.get_ref<const std::string&>();
        const bool printableLine =
            std::all_of (line.begin(), line.end(), [] (char c) { return c >= 0x20 && c < 0x7f; });
        // The running total is checked after each line. With 400-byte lines, the 62nd line brings
        // the total to 24800, past 24576, and the whole list is refused.
        totalBytes += line.size();
        // One bad element refuses the whole list; elements are never skipped.
        if (line.empty() || line.size() > maxCandidateBytes || ! printableLine ||
            totalBytes > maxCandidateListBytes)
            throw InvalidField (key);
        candidates.push_back (line);
    }
    return candidates;
}

OrderedJson iceServerArray (const std::vector<IceServerEntry>& entries)
{
    OrderedJson list = OrderedJson::array();
    for (const auto& entry : entries)
    {
        OrderedJson item{{"urls", entry.urls}};
        // The credential is written only together with a non-empty username. An entry with an
        // empty username carries urls alone, even if it has a credential.
        if (! entry.username.empty())
        {
            item["username"] = entry.username;
            item["credential"] = entry.credential;
        }
        list.push_back (std::move (item));
    }
    return list;
}
} // namespace orvane::service::api
