#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::service
{
/** Bounds on a request's head (request line and header lines), checked as the bytes arrive. */
struct HeadLimits
{
    std::size_t maxHeadBytes = 16 * 1024;
    std::size_t maxHeaderCount = 64;
};

/** How long a connection may take over each step, and how many the front holds. */
struct FrontLimits
{
    HeadLimits head;
    /** From the accepted connection to a complete request head, the TLS handshake included. */
    std::int64_t firstHeadMs = 10'000;
    /** From a reply to the next request's complete head on a kept connection. */
    std::int64_t nextHeadMs = 5'000;
    /** From a complete head to the end of its body. */
    std::int64_t bodyMs = 30'000;
    /** For writing a reply. */
    std::int64_t writeMs = 5'000;
    /** After a refusal: how long, and for how many bytes, the rest of the request is read and dropped so
        that closing with bytes unread does not reset the connection before the client has read the reply. */
    std::int64_t lingerMs = 2'000;
    std::size_t lingerBytes = 4 * 1024 * 1024;
    std::size_t maxConnections = 4096;
    std::size_t maxConnectionsPerAddress = 256;
    std::size_t maxRequestsPerConnection = 1000;
    /** Addresses the per-address cap does not apply to: the trusted proxies, whose connections carry
        everybody's requests. */
    std::vector<std::string> uncappedAddresses;
};

/** What the bytes received so far make of a request, before its body is read. */
struct HeadVerdict
{
    enum class Kind
    {
        NeedMore, // the head is not complete yet (and not too long)
        Complete, // the head is complete and acceptable; bodyBytes follow it
        Refused,  // answer with status and word, then close the connection
    };
    Kind kind = Kind::NeedMore;
    /** For Complete: the head as the HTTP layer gets it (without Expect), its length in the received
        bytes, and the body's length from Content-Length. */
    std::string head;
    std::size_t headBytes = 0;
    std::size_t bodyBytes = 0;
    /** The client waits for "100 Continue" before it sends the body. */
    bool expectsContinue = false;
    /** For Refused. */
    int status = 0;
    std::string word;
    /** The request's path (without the query), when the request line could be read. */
    std::string path;
};

/** A header value without the spaces and tabs around it. */
std::string_view trimmedValue (std::string_view text);

/** Examines the start of a request: the head must end within limits.maxHeadBytes with at most
    limits.maxHeaderCount header lines; a body is announced by one Content-Length, never by
    Transfer-Encoding (411), POST, PUT and PATCH must announce it (411), it may be at most
    maxBodyFor(path) bytes (413), and it must not be compressed (415), since the HTTP library would inflate it
    without a bound. Everything is decided before a byte of the body is read. */
HeadVerdict examineHead (std::string_view received, const HeadLimits& limits,
                         const std::function<std::size_t (std::string_view path)>& maxBodyFor);
} // namespace orvane::service
