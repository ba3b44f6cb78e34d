#pragma once

// Helpers shared by the files that implement Api: replies, refusals and the readers of request fields.

#include "Api.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::service::api
{
/** Longest SDP text and candidate line stored, most candidates per description and most bytes of candidate
    lines per description. Real offers and answers are a few kilobytes with a handful of candidates of under
    200 bytes each (a browser's answer repeats its candidates in the SDP); the plug-in sends at most 64
    candidates of at most 1024 bytes. */
inline constexpr std::size_t maxSdpBytes = 16 * 1024;
inline constexpr std::size_t maxCandidateBytes = 1024;
inline constexpr std::size_t maxCandidates = 64;
inline constexpr std::size_t maxCandidateListBytes = 24 * 1024;
/** Largest playback buffer accepted, ms (the plug-in offers up to 1000). */
inline constexpr std::int64_t maxBufferMs = 10'000;

/** A request field that is missing or does not have the required shape; handle() turns it into a 400. */
class InvalidField : public std::runtime_error
{
public:
    explicit InvalidField (std::string fieldName)
        : std::runtime_error (fieldName), field (std::move (fieldName))
    {
    }
    std::string field;
};

ApiResponse jsonReply (int status, const OrderedJson& body);
ApiResponse errorReply (Api::Audience audience, int status, std::string_view word);
ApiResponse storeErrorReply (Api::Audience audience, StoreError error);

/** True when the request says its body is JSON ("application/json", parameters allowed). */
bool isJsonContentType (const ApiRequest& request);

/** The body as a JSON object; throws InvalidField("body") otherwise. */
Json bodyObject (const std::string& body);

std::string requireString (const Json& object, const char* key, std::size_t maxLength);
std::string optionalString (const Json& object, const char* key, std::size_t maxLength);
std::int64_t optionalInteger (const Json& object, const char* key, std::int64_t minimum, std::int64_t maximum,
                              std::int64_t fallback);
std::int64_t requireInteger (const Json& object, const char* key, std::int64_t minimum, std::int64_t maximum);
/** An integer the plug-in sends as advice (a buffer length): out-of-range values are brought into range
    rather than refused, so that an odd setting never costs the session. Other types are still invalid. */
std::int64_t clampedInteger (const Json& object, const char* key, std::int64_t minimum, std::int64_t maximum,
                             std::int64_t fallback);
/** A descriptive text (a host or version name), cut to at most maxBytes at a character boundary. */
std::string truncatedString (const Json& object, const char* key, std::size_t maxBytes);
bool requireBool (const Json& object, const char* key);
/** An SDP text: "v=0" first, at most maxSdpBytes of printable lines (CR and LF aside), with an audio
    m-line. */
std::string requireSdp (const Json& object, const char* key);
/** A list of candidate lines, each a single printable line of at most maxCandidateBytes, together at most
    maxCandidateListBytes; missing reads as empty. */
std::vector<std::string> candidateList (const Json& object, const char* key);

/** The ICE server list as JSON, in the shape the plug-in and browsers read. */
OrderedJson iceServerArray (const std::vector<IceServerEntry>& entries);
} // namespace orvane::service::api
