#include "signalling/HttpTransport.h"

#include "core/Log.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace
{
using EasyHandle = CurlEasyHandle;
using HeaderList = CurlHeaderList;

/** Where the write callback puts the body; a null body discards it. */
struct BodySink
{
    std::string* body = nullptr;
};

// Called by libcurl on the requesting thread. Returning less than it was given aborts the transfer with
// CURLE_WRITE_ERROR, which is how an oversized reply turns into a transport failure; nothing may throw
// through libcurl's C frames.
size_t appendToBody (char* data, size_t size, size_t count, void* userData)
{
    auto& sink = *static_cast<BodySink*> (userData);
    if (sink.body == nullptr)
        return size * count;
    return appendToBoundedString (data, size, count, sink.body);
}

/** Appends one line to a header list; false when libcurl could not allocate it (the list stays valid). */
bool appendHeader (HeaderList& list, const juce::String& line)
{
    auto* extended = curl_slist_append (list.get(), line.toRawUTF8());
    if (extended == nullptr)
        return false;
    list.release();
    list.reset (extended);
    return true;
}

/** Appends each line of text ("Name: value" lines separated by line breaks). */
bool appendHeaders (HeaderList& list, const juce::String& text)
{
    for (const auto& line : juce::StringArray::fromLines (text))
        if (line.trim().isNotEmpty() && ! appendHeader (list, line.trim()))
            return false;
    return true;
}

/** Options every request sets: no signals (time-outs work off the main thread), verified TLS against the
    system store or the configured CA file, and the body sink. */
void setCommonOptions (CURL* handle, const std::string& url, BodySink& sink,
                       const HttpTransportOptions& options)
{
    curl_easy_setopt (handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt (handle, CURLOPT_URL, url.c_str());
    setTrustOptions (handle, options);
    curl_easy_setopt (handle, CURLOPT_WRITEFUNCTION, appendToBody);
    curl_easy_setopt (handle, CURLOPT_WRITEDATA, &sink);
}

int responseCode (CURL* handle)
{
    long code = 0;
    curl_easy_getinfo (handle, CURLINFO_RESPONSE_CODE, &code);
    return static_cast<int> (code);
}
} // namespace

size_t appendToBoundedString (char* data, size_t size, size_t count, void* body)
{
    const size_t bytes = size * count;
    auto& text = *static_cast<std::string*> (body);
    if (text.size() + bytes > maxHttpResponseBytes)
        return 0;
    try
    {
        text.append (data, bytes);
    }
    catch (...)
    {
        return 0;
    }
    return bytes;
}

void setTrustOptions (CURL* handle, const HttpTransportOptions& options)
{
    curl_easy_setopt (handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt (handle, CURLOPT_SSL_OPTIONS, static_cast<long> (CURLSSLOPT_NATIVE_CA));
    if (options.caFile.isNotEmpty())
        curl_easy_setopt (handle, CURLOPT_CAINFO, options.caFile.toRawUTF8());
}

HttpResponse httpGet (const juce::String& url, int timeoutMs, const HttpTransportOptions& options,
                      const juce::String& extraHeaders)
{
    HttpResponse response;
    EasyHandle handle (curl_easy_init());
    HeaderList headers;
    if (handle == nullptr || ! appendHeaders (headers, extraHeaders))
        return {-1, {}};
    if (headers != nullptr)
        curl_easy_setopt (handle.get(), CURLOPT_HTTPHEADER, headers.get());

    const auto urlText = url.toStdString();
    BodySink sink{&response.body};
    setCommonOptions (handle.get(), urlText, sink, options);
    curl_easy_setopt (handle.get(), CURLOPT_TIMEOUT_MS, static_cast<long> (timeoutMs));

    const auto result = curl_easy_perform (handle.get());
    if (result != CURLE_OK)
    {
        logError ("Signaling: curl GET failed: " + juce::String (curl_easy_strerror (result)));
        return {-1, {}};
    }
    response.status = responseCode (handle.get());
    return response;
}

HttpResponse httpPostJson (const juce::String& url, const std::string& body, int timeoutMs,
                           const juce::String& extraHeader, const HttpTransportOptions& options)
{
    HttpResponse response;
    EasyHandle handle (curl_easy_init());
    HeaderList headers;
    if (handle == nullptr || ! appendHeader (headers, "Content-Type: application/json"))
        return {-1, {}};
    if (! appendHeaders (headers, extraHeader))
        return {-1, {}};

    const auto urlText = url.toStdString();
    BodySink sink{&response.body};
    setCommonOptions (handle.get(), urlText, sink, options);
    curl_easy_setopt (handle.get(), CURLOPT_POST, 1L);
    curl_easy_setopt (handle.get(), CURLOPT_POSTFIELDSIZE, static_cast<long> (body.size()));
    curl_easy_setopt (handle.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt (handle.get(), CURLOPT_TIMEOUT_MS, static_cast<long> (timeoutMs));
    curl_easy_setopt (handle.get(), CURLOPT_HTTPHEADER, headers.get());

    if (curl_easy_perform (handle.get()) != CURLE_OK)
        return {-1, {}};
    response.status = responseCode (handle.get());
    return response;
}

bool httpDelete (const juce::String& url, int timeoutMs, const juce::String& extraHeader,
                 const HttpTransportOptions& options)
{
    EasyHandle handle (curl_easy_init());
    if (handle == nullptr)
        return false;
    HeaderList headers;
    if (! appendHeaders (headers, extraHeader))
        return false;

    const auto urlText = url.toStdString();
    BodySink discard;
    setCommonOptions (handle.get(), urlText, discard, options);
    curl_easy_setopt (handle.get(), CURLOPT_CUSTOMREQUEST, "DELETE");
    curl_easy_setopt (handle.get(), CURLOPT_TIMEOUT_MS, static_cast<long> (timeoutMs));
    if (headers != nullptr)
        curl_easy_setopt (handle.get(), CURLOPT_HTTPHEADER, headers.get());

    return curl_easy_perform (handle.get()) == CURLE_OK;
}

namespace
{
/** Scheme, host (lower case) and port (the scheme's default when none is written) of an absolute URL; all
    empty when it cannot be parsed. */
struct UrlOrigin
{
    std::string scheme, host, port;
};

UrlOrigin originOf (const std::string& url)
{
    std::unique_ptr<CURLU, decltype (&curl_url_cleanup)> parsed (curl_url(), curl_url_cleanup);
    if (parsed == nullptr || curl_url_set (parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return {};
    const auto part = [&parsed] (CURLUPart which, unsigned int flags) -> std::string
    {
        char* text = nullptr;
        if (curl_url_get (parsed.get(), which, &text, flags) != CURLUE_OK || text == nullptr)
            return {};
        auto result = juce::String (text).toLowerCase().toStdString();
        curl_free (text);
        return result;
    };
    UrlOrigin origin{part (CURLUPART_SCHEME, 0), part (CURLUPART_HOST, 0),
                     part (CURLUPART_PORT, CURLU_DEFAULT_PORT)};
    if (origin.scheme.empty() || origin.host.empty() || origin.port.empty())
        return {};
    return origin;
}

/** Whether a redirect from the original URL to the target may carry the session token: the target must be
    https on the same host, and once the original is https, on the same port too (another port is another
    service). A plain-http original may move to https on any port of its host. */
bool mayFollowRedirect (const UrlOrigin& original, const std::string& target)
{
    const auto next = originOf (target);
    if (original.host.empty() || next.scheme != "https" || next.host != original.host)
        return false;
    return original.scheme != "https" || next.port == original.port;
}

/** Milliseconds from now until the deadline, never below zero. */
long millisecondsUntil (std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now());
    return std::max (0L, static_cast<long> (left.count()));
}
} // namespace

bool httpDeleteSync (const juce::String& url, int timeoutSeconds, const juce::String& header,
                     const HttpTransportOptions& options)
{
    EasyHandle handle (curl_easy_init());
    if (handle == nullptr)
        return false;
    HeaderList headers;
    if (! appendHeaders (headers, header))
        return false;

    const auto urlText = url.toStdString();
    BodySink discard;
    setCommonOptions (handle.get(), urlText, discard, options);
    if (headers != nullptr)
        curl_easy_setopt (handle.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt (handle.get(), CURLOPT_CUSTOMREQUEST, "DELETE");
    curl_easy_setopt (handle.get(), CURLOPT_SSL_VERIFYHOST, 2L);

    // Redirects are followed here rather than by libcurl, which would send the session token along to any
    // host a reply names: only to https, and only on the same host (an http-to-https move, a new path).
    // The time-out covers the whole exchange, redirects included, as it would inside one libcurl transfer:
    // the caller may be the host's message thread. A time-out of 0 means none, as it does for libcurl.
    constexpr int maxRedirects = 3;
    constexpr long connectLimitMs = 2000;
    const bool limited = timeoutSeconds > 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds (std::max (0, timeoutSeconds));
    const auto original = originOf (urlText);
    bool completed = false;
    int status = 0;
    for (int redirects = 0;; ++redirects)
    {
        const auto leftMs = limited ? millisecondsUntil (deadline) : 0L;
        if (limited && leftMs <= 0)
        {
            completed = false;
            status = 0;
            break;
        }
        curl_easy_setopt (handle.get(), CURLOPT_TIMEOUT_MS, leftMs);
        curl_easy_setopt (handle.get(), CURLOPT_CONNECTTIMEOUT_MS,
                          limited ? std::min (connectLimitMs, leftMs) : connectLimitMs);
        completed = curl_easy_perform (handle.get()) == CURLE_OK;
        status = completed ? responseCode (handle.get()) : 0;
        if (! completed || status < 300 || status > 399 || redirects == maxRedirects)
            break;

        char* location = nullptr;
        curl_easy_getinfo (handle.get(), CURLINFO_REDIRECT_URL, &location);
        if (location == nullptr)
            break;
        const std::string target (location);
        if (! mayFollowRedirect (original, target))
        {
            completed = false;
            status = 0;
            break;
        }
        curl_easy_setopt (handle.get(), CURLOPT_URL, target.c_str());
    }
    logMessage ("httpDeleteSync " + url + " status=" + juce::String (status));
    return completed && status == 200;
}
