#pragma once

#include "signalling/HttpResponse.h"

#include <curl/curl.h>
#include <juce_core/juce_core.h>

#include <cstddef>
#include <memory>
#include <string>

/** How requests decide whom to trust. The default trusts the operating system's certificate store, which is
    what the plug-in always uses; a CA file replaces that store, so that tests can talk to a loopback HTTPS
    server without touching the machine's trust settings. */
struct HttpTransportOptions
{
    /** PEM file of the certificate authorities to trust instead of the system's; empty: the system's. */
    juce::String caFile;
};

/** Verified TLS against the system store, or against the options' CA file when one is set. Shared by every
    libcurl request the plug-in makes. */
void setTrustOptions (CURL* handle, const HttpTransportOptions& options);

/** Replies larger than this are refused as a transport failure, so that a broken or hostile server cannot
    exhaust memory. Listener tables and SDP answers are a few kilobytes. */
constexpr std::size_t maxHttpResponseBytes = 2 * 1024 * 1024;

/** Owns a libcurl easy handle. */
struct CurlEasyHandleDeleter
{
    void operator() (CURL* handle) const { curl_easy_cleanup (handle); }
};
using CurlEasyHandle = std::unique_ptr<CURL, CurlEasyHandleDeleter>;

/** Owns a libcurl header list. */
struct CurlHeaderListDeleter
{
    void operator() (curl_slist* list) const { curl_slist_free_all (list); }
};
using CurlHeaderList = std::unique_ptr<curl_slist, CurlHeaderListDeleter>;

/** A libcurl write callback that appends to the std::string passed as its user data. Past
    maxHttpResponseBytes, or when memory runs out, it takes less than it was given, which ends the transfer
    with CURLE_WRITE_ERROR; it never throws through libcurl's C frames. */
size_t appendToBoundedString (char* data, size_t size, size_t count, void* body);

/** Blocking GET with a total time-out and, when not empty, extra header lines. Logs "Signaling: curl GET
    failed: <reason>" when the transfer fails. libcurl must have been initialised for the process. */
HttpResponse httpGet (const juce::String& url, int timeoutMs, const HttpTransportOptions& options = {},
                      const juce::String& extraHeaders = {});

/** Blocking POST of a JSON body with "Content-Type: application/json" and, when not empty, extra header
    lines ("Name: value", several separated by line breaks). Logs nothing; callers decide what a failure
    means. */
HttpResponse httpPostJson (const juce::String& url, const std::string& body, int timeoutMs,
                           const juce::String& extraHeader, const HttpTransportOptions& options = {});

/** Blocking DELETE. Returns whether the transfer completed, whatever its status. */
bool httpDelete (const juce::String& url, int timeoutMs, const juce::String& extraHeader,
                 const HttpTransportOptions& options = {});

/** Blocking DELETE used when a session ends: connection phase at most 2 s, redirects followed to https
    only. Logs "httpDeleteSync <url> status=<status>" (0 after a failed transfer) and returns true only for a
    completed transfer with status 200. */
bool httpDeleteSync (const juce::String& url, int timeoutSeconds, const juce::String& header,
                     const HttpTransportOptions& options = {});
