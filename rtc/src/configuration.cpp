/*
 * Parses STUN and TURN server URLs into IceServer fields and provides direct constructors for both
 * kinds. The URL parser peels parts off a string_view from left to right: scheme, optional "//",
 * query, user info, host and port. Any malformed part throws std::invalid_argument naming the
 * whole URL.
 */
#include "rtc/configuration.hpp"

#include "parsing.hpp"

#include <stdexcept>

namespace rtc
{
namespace
{

[[noreturn]] void malformed (const std::string& url, const std::string& why)
{
    throw std::invalid_argument ("Invalid ICE server URL \"" + url + "\": " + why);
}

/** Undoes %XX escapes in the user-info part of a URL (RFC 3986 section 2.1). */
std::string percentDecode (std::string_view text, const std::string& url)
{
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '%')
        {
            decoded += text[i];
            continue;
        }
        // An escape needs two characters after the '%'. For example, "a%4" stops here, while
        // "a%41" decodes to "aA".
        if (i + 2 >= text.size())
            malformed (url, "truncated escape");
        unsigned value = 0;
        for (std::size_t j = 1; j <= 2; ++j)
        {
            const char c = text[i + j];
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<unsigned> (c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<unsigned> (c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= static_cast<unsigned> (c - 'A' + 10);
            else
                malformed (url, "bad escape");
        }
        decoded += static_cast<char> (value);
        // Skips the two hex digits read above; the loop's own increment then moves past the second
        // one.
        i += 2;
    }
    return decoded;
}

} // namespace

IceServer::IceServer (const std::string& url)
{
    std::string_view rest = impl::trim (url);
    std::string_view scheme;
    // Without a colon the scheme stays empty and is rejected below as unknown.
    if (const auto colon = rest.find (':'); colon != std::string_view::npos)
    {
        scheme = rest.substr (0, colon);
        rest.remove_prefix (colon + 1);
    }
    bool secure = false;
    if (impl::equalsIgnoreCase (scheme, "stun"))
        type = Type::Stun;
    else if (impl::equalsIgnoreCase (scheme, "stuns"))
    {
        type = Type::Stun;
        secure = true;
    }
    else if (impl::equalsIgnoreCase (scheme, "turn"))
        type = Type::Turn;
    else if (impl::equalsIgnoreCase (scheme, "turns"))
    {
        type = Type::Turn;
        secure = true;
    }
    else
        malformed (url, "unknown scheme");
    if (impl::startsWith (rest, "//"))
        rest.remove_prefix (2);

    // TLS schemes always relay over TLS. Otherwise relaying is UDP unless the query asks for TCP.
    // Only the exact queries "transport=udp" and "transport=tcp" are accepted.
    relayType = secure ? RelayType::TurnTls : RelayType::TurnUdp;
    if (const auto query = rest.find ('?'); query != std::string_view::npos)
    {
        const auto parameters = rest.substr (query + 1);
        rest = rest.substr (0, query);
        if (parameters == "transport=tcp")
            relayType = secure ? RelayType::TurnTls : RelayType::TurnTcp;
        else if (parameters != "transport=udp")
            malformed (url, "unknown query");
    }

    // Searching from the right lets a literal '@' inside the user info survive. For
    // "turn:u:p%40w@host" the username is "u" and the password "p@w". Without a colon only the
    // username is set.
    if (const auto at = rest.rfind ('@'); at != std::string_view::npos)
    {
        const auto userInfo = rest.substr (0, at);
        rest.remove_prefix (at + 1);
        const auto colon = userInfo.find (':');
        username = percentDecode (userInfo.substr (0, colon), url);
        if (colon != std::string_view::npos)
            password = percentDecode (userInfo.substr (colon + 1), url);
    }

    std::string_view portText;
    // A bracketed IPv6 literal keeps its colons: "[::1]:3478" yields host "::1" and port text
    // "3478".
    if (impl::startsWith (rest, "["))
    {
        const auto close = rest.find (']');
        if (close == std::string_view::npos)
            malformed (url, "unterminated IPv6 address");
        hostname = std::string (rest.substr (1, close - 1));
        rest.remove_prefix (close + 1);
        if (! rest.empty())
        {
            if (rest.front() != ':')
                malformed (url, "text after the address");
            portText = rest.substr (1);
        }
    }
    else
    {
        // For unbracketed hosts the port text is everything after the first colon.
        const auto colon = rest.find (':');
        hostname = std::string (rest.substr (0, colon));
        if (colon != std::string_view::npos)
            portText = rest.substr (colon + 1);
    }
    if (hostname.empty())
        malformed (url, "no host");
    if (hostname.find_first_of (" \t/") != std::string::npos)
        malformed (url, "bad host");

    // The default port is 3478 for plain schemes and 5349 for TLS schemes. An explicit port is
    // rejected when parsing fails or gives 0.
    if (portText.empty())
        port = secure ? 5349 : 3478;
    else
    {
        const auto parsed = impl::parseUnsigned<std::uint16_t> (portText);
        if (! parsed || *parsed == 0)
            malformed (url, "bad port");
        port = *parsed;
    }
}

// Builds a STUN server entry without credentials.
IceServer::IceServer (std::string hostname_, std::uint16_t port_)
    : hostname (std::move (hostname_)), port (port_), type (Type::Stun), relayType (RelayType::TurnUdp)
{
}

// Builds a TURN server entry with credentials and the given relay transport, taken as given
// without checks.
IceServer::IceServer (std::string hostname_, std::uint16_t port_, std::string username_,
                      std::string password_, RelayType relayType_)
    : hostname (std::move (hostname_)), port (port_), type (Type::Turn), username (std::move (username_)),
      password (std::move (password_)), relayType (relayType_)
{
}

} // namespace rtc
