/*
 * Builds and checks the TURN credentials request and fetches its body over libcurl. buildUrl
 * escapes the session id with escapeQueryValue. isUsableTurnJson and isFresh decide whether a
 * fetched or cached body may be used. httpGetBody performs one blocking GET that returns either a
 * 200 body or empty text, and an optional shared alive flag can cut the transfer short.
 */
#include "webrtc/TurnCredentials.h"

#include "core/Log.h"
#include "signalling/HttpTransport.h"
#include "webrtc/LogText.h"

#include <curl/curl.h>

#include <memory>
#include <string_view>

namespace turncredentials
{
juce::String buildUrl (const juce::String& baseUrl, const juce::String& sessionId)
{
    auto url = baseUrl + path;
    // An empty id adds no query at all: base "B" then gives just "B/turn-credentials".
    if (sessionId.isNotEmpty())
        url << "?sessionId=" << escapeQueryValue (sessionId);
    return url;
}

juce::String escapeQueryValue (const juce::String& value)
{
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    const std::string bytes = value.toStdString();
    std::string escaped;
    // In the worst case every byte expands to three characters.
    escaped.reserve (bytes.size() * 3);
    for (const char c : bytes)
    {
        // The unsigned value keeps both nibbles in 0..15 for bytes above 127: a space (0x20)
        // becomes "%20", and byte 0xC3 becomes "%C3".
        const auto byte = static_cast<unsigned char> (c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') ||
                                std::string_view ("_-.~()").find (c) != std::string_view::npos;
        if (unreserved)
        {
            escaped += c;
            continue;
        }
        escaped += '%';
        escaped += hexDigits[byte >> 4];
        escaped += hexDigits[byte & 0x0f];
    }
    return juce::String (escaped);
}

bool isUsableTurnJson (const juce::String& text)
{
    juce::var parsed;
    if (text.isEmpty() || juce::JSON::parse (text, parsed).failed())
        return false;
    const auto* array = parsed.getArray();
    // An object, a string or "[]" is rejected; only an array with an element counts.
    return array != nullptr && ! array->isEmpty();
}

bool isFresh (const std::string& cachedBody, std::int64_t storedAtNanos, std::int64_t nowNanos)
{
    // At storedAtNanos + cacheLifetimeNanos exactly, the difference equals the lifetime and is not
    // less, so the body is stale.
    return ! cachedBody.empty() && nowNanos - storedAtNanos < cacheLifetimeNanos;
}
} // namespace turncredentials

namespace
{
int abortUnlessAlive (void* aliveFlag, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // A non-zero return makes libcurl abort the transfer, which then ends with an error result and
    // yields an empty body.
    return static_cast<const std::atomic<bool>*> (aliveFlag)->load() ? 0 : 1;
}
} // namespace

std::string httpGetBody (const juce::String& url, int timeoutMs, const std::atomic<bool>* aliveFlag,
                         const HttpTransportOptions& trust)
{
    std::string body;
    CurlEasyHandle handle (curl_easy_init());
    if (handle == nullptr)
        return body;

    auto* const curl = handle.get();
    const auto urlText = url.toStdString();
    // Timeouts are kept from using signals, which libcurl requires when it runs on threads other
    // than the main one.
    curl_easy_setopt (curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt (curl, CURLOPT_URL, urlText.c_str());
    curl_easy_setopt (curl, CURLOPT_TIMEOUT_MS, static_cast<long> (timeoutMs));
    setTrustOptions (curl, trust);
    curl_easy_setopt (curl, CURLOPT_WRITEFUNCTION, appendToBoundedString);
    curl_easy_setopt (curl, CURLOPT_WRITEDATA, &body);

    if (aliveFlag != nullptr)
    {
        // libcurl calls the progress function only while NOPROGRESS is off.
        curl_easy_setopt (curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt (curl, CURLOPT_XFERINFOFUNCTION, abortUnlessAlive);
        curl_easy_setopt (curl, CURLOPT_XFERINFODATA, aliveFlag);
    }

    const auto result = curl_easy_perform (curl);
    long status = 0;
    // status stays 0 when no response arrived.
    curl_easy_getinfo (curl, CURLINFO_RESPONSE_CODE, &status);

    // Any partial body is cleared on failure, so callers only ever see empty text or a complete
    // 200 body.
    if (result != CURLE_OK)
    {
        logError ("WebRTC: httpGetBody transport error: " + juce::String (curl_easy_strerror (result)));
        body.clear();
    }
    else if (status != 200)
    {
        logError ("WebRTC: httpGetBody HTTP " + juce::String (static_cast<int> (status)) +
                  " body=" + webrtclog::fromStd (body.substr (0, 200)));
        body.clear();
    }
    return body;
}
