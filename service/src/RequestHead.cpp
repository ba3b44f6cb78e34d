/*
 * Checks a buffered HTTP request head before the HTTP library reads it. examineHead waits for the
 * blank line that ends the head and enforces the byte and header-count limits. It then validates
 * the request line and each header line, rebuilding a copy of the head from the lines it accepted.
 * It refuses Transfer-Encoding, any non-identity Content-Encoding, bad or conflicting
 * Content-Length values, and bodies larger than the caller's per-path limit. The verdict is
 * incomplete, Refused with a status and word, or Complete with the rebuilt head and its byte
 * counts.
 */
#include "RequestHead.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

namespace orvane::service
{
namespace
{
// Only ASCII A–Z is folded; every other byte, including non-ASCII, must match exactly.
char lower (char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char> (c - 'A' + 'a') : c;
}

bool equalsIgnoringCase (std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal (a.begin(), a.end(), b.begin(), [] (char x, char y) { return lower (x) == lower (y); });
}

// These are the characters HTTP allows in a field name, so spaces, colons and separators are
// rejected.
bool isTokenCharacter (char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view ("!#$%&'*+-.^_`|~").find (c) != std::string_view::npos;
}

/** Control characters other than a tab have no place in a head (CR and LF only end its lines). */
bool hasControlCharacter (std::string_view line)
{
    return std::any_of (line.begin(), line.end(),
                        [] (char c)
                        {
                            const auto byte = static_cast<unsigned char> (c);
                            return (byte < 0x20 && c != '\t') || byte == 0x7f;
                        });
}

// The path stays empty for refusals made before the request line has been parsed.
HeadVerdict refused (int status, const char* word, std::string path = {})
{
    HeadVerdict verdict;
    verdict.kind = HeadVerdict::Kind::Refused;
    verdict.status = status;
    verdict.word = word;
    verdict.path = std::move (path);
    return verdict;
}
} // namespace

// Strips only spaces and tabs at either end, so "  gzip \t" becomes "gzip"; inner whitespace is
// kept.
std::string_view trimmedValue (std::string_view text)
{
    while (! text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix (1);
    while (! text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix (1);
    return text;
}

HeadVerdict examineHead (std::string_view received, const HeadLimits& limits,
                         const std::function<std::size_t (std::string_view path)>& maxBodyFor)
{
    const auto end = received.find ("\r\n\r\n");
    if (end == std::string_view::npos)
    {
        // Lines end with CRLF only, so a head of bare line feeds never completes and is cut here too.
        if (received.size() > limits.maxHeadBytes)
            return refused (431, "headers_too_large");
        // A default verdict tells the caller to keep reading, as long as the buffered bytes stay
        // within the head limit.
        return {};
    }
    // Counts the closing blank line: a head whose CRLFCRLF starts at offset 100 takes 104 bytes.
    const std::size_t headBytes = end + 4;
    if (headBytes > limits.maxHeadBytes)
        return refused (431, "headers_too_large");

    // Keeping the last line's CRLF means every search in the loop below finds one, so next never
    // becomes npos.
    const std::string_view head = received.substr (0, end + 2); // every line with its CRLF
    const auto lineEnd = head.find ("\r\n");
    const std::string_view requestLine = head.substr (0, lineEnd);
    const auto firstSpace = requestLine.find (' ');
    const auto secondSpace = firstSpace == std::string_view::npos ? std::string_view::npos
                                                                  : requestLine.find (' ', firstSpace + 1);
    // A request line needs two spaces and a non-empty method; whatever follows the second space is
    // not checked here.
    if (secondSpace == std::string_view::npos || firstSpace == 0 || hasControlCharacter (requestLine))
        return refused (400, "bad_request");
    const std::string_view method = requestLine.substr (0, firstSpace);
    const std::string_view target = requestLine.substr (firstSpace + 1, secondSpace - firstSpace - 1);
    // The query string is cut off, so body limits and refusals are keyed on the bare path.
    std::string path (target.substr (0, target.find ('?')));

    HeadVerdict verdict;
    verdict.path = path;
    verdict.head.reserve (headBytes);
    verdict.head.append (requestLine).append ("\r\n");

    std::size_t headerCount = 0;
    std::optional<std::uint64_t> contentLength;
    bool transferEncoding = false;
    bool encoded = false;
    for (std::size_t position = lineEnd + 2; position < head.size();)
    {
        const auto next = head.find ("\r\n", position);
        const std::string_view line = head.substr (position, next - position);
        position = next + 2;
        // A header is counted before it is parsed, so even malformed lines count against the
        // limit.
        if (++headerCount > limits.maxHeaderCount)
            return refused (431, "headers_too_large", path);

        const auto colon = line.find (':');
        if (colon == std::string_view::npos || colon == 0 || hasControlCharacter (line))
            return refused (400, "bad_request", path);
        const std::string_view name = line.substr (0, colon);
        // No space before the colon and no folded lines: a name the library might read differently from this
        // check could carry Transfer-Encoding past it.
        if (! std::all_of (name.begin(), name.end(), isTokenCharacter))
            return refused (400, "bad_request", path);
        const std::string_view value = trimmedValue (line.substr (colon + 1));

        if (equalsIgnoringCase (name, "content-length"))
        {
            std::uint64_t length = 0;
            const auto [rest, error] = std::from_chars (value.data(), value.data() + value.size(), length);
            // At most 18 digits keeps the value far below the uint64 range. A repeated
            // Content-Length must match: "5" twice passes, but "5" and "6" are refused.
            if (value.empty() || value.size() > 18 || error != std::errc() ||
                rest != value.data() + value.size() || (contentLength && *contentLength != length))
                return refused (400, "bad_request", path);
            contentLength = length;
        }
        else if (equalsIgnoringCase (name, "transfer-encoding"))
        {
            transferEncoding = true;
        }
        else if (equalsIgnoringCase (name, "content-encoding"))
        {
            // Once any header names a real encoding the flag stays set; an empty value or
            // "identity" does not set it.
            encoded = encoded || ! (value.empty() || equalsIgnoringCase (value, "identity"));
        }
        else if (equalsIgnoringCase (name, "expect"))
        {
            if (! equalsIgnoringCase (value, "100-continue"))
                return refused (417, "expectation_failed", path);
            verdict.expectsContinue = true;
            // The Expect line is left out of the rebuilt head, which the library receives.
            continue; // answered here, before the body comes; the HTTP library does not see it
        }
        verdict.head.append (line).append ("\r\n");
    }
    verdict.head.append ("\r\n");

    // Any Transfer-Encoding is refused, so the body length always comes from Content-Length.
    if (transferEncoding)
        return refused (411, "length_required", path);
    if (encoded)
        return refused (415, "unsupported_encoding", path);
    const bool bodyMethod = method == "POST" || method == "PUT" || method == "PATCH";
    if (bodyMethod && ! contentLength)
        return refused (411, "length_required", path);
    // A request without Content-Length, such as a plain GET, counts as having no body.
    const std::uint64_t bodyBytes = contentLength.value_or (0);
    if (bodyBytes > maxBodyFor (path))
        return refused (413, "payload_too_large", path);

    verdict.kind = HeadVerdict::Kind::Complete;
    verdict.headBytes = headBytes;
    verdict.bodyBytes = static_cast<std::size_t> (bodyBytes);
    return verdict;
}
} // namespace orvane::service
