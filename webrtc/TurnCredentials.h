#pragma once

#include "signalling/HttpTransport.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace turncredentials
{
/** The path of the listening service that hands out TURN servers and their credentials. */
constexpr const char* path = "/turn-credentials";

/** A cached credentials body serves listeners for this long; at exactly this age it is stale. */
constexpr std::int64_t cacheLifetimeNanos = std::int64_t{4} * 60 * 60 * 1'000'000'000;

/** Time limit of one credentials request, for the whole transfer. */
constexpr int requestTimeoutMs = 5000;

/** The request URL: base URL + "/turn-credentials", with "?sessionId=<escaped id>" when an id is given. */
juce::String buildUrl (const juce::String& baseUrl, const juce::String& sessionId);

/** Query escaping of the session id: each UTF-8 byte stays when it is an ASCII letter or digit or one of
    "_-.~()", every other byte becomes "%" and two upper-case hexadecimal digits. */
juce::String escapeQueryValue (const juce::String& value);

/** True when the text parses as JSON and is an array with at least one element. */
bool isUsableTurnJson (const juce::String& text);

/** Whether a cache stored at storedAtNanos is still fresh at nowNanos (monotonic clock). */
bool isFresh (const std::string& cachedBody, std::int64_t storedAtNanos, std::int64_t nowNanos);
} // namespace turncredentials

/** Blocking GET of a body, for the TURN credentials. Returns the body of a 200 reply, or empty text on any
    failure (logged as "WebRTC: httpGetBody transport error: ..." or "WebRTC: httpGetBody HTTP <status>
    body=<first 200 bytes>"). Redirects are not followed. When aliveFlag is given, the transfer is aborted
    at libcurl's next progress call once the flag is false, so that an owner being destroyed does not wait
    for the time-out. trust: the certificate authorities to trust (the signalling client's). */
std::string httpGetBody (const juce::String& url, int timeoutMs, const std::atomic<bool>* aliveFlag,
                         const HttpTransportOptions& trust = {});
