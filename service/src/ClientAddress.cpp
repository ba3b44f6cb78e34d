/*
 * Normalizes address text to a single spelling and picks a request's client address from the
 * connection peer and the X-Forwarded-For chain. resolveClientAddress passes the peer and each hop
 * through canonicalAddress. This lets the trusted-proxy comparison, a plain string match, see one
 * form per address.
 */
#include "ClientAddress.h"

#include "RequestHead.h"

#include <arpa/inet.h>

#include <algorithm>

namespace orvane::service
{
std::optional<std::string> canonicalAddress (std::string_view text)
{
    text = trimmedValue (text);
    // The size cap bounds the work and the copy below for header text of any length.
    if (text.size() > 64 || text.empty())
        return std::nullopt;
    if (text.front() == '[')
    {
        const auto close = text.find (']');
        if (close == std::string_view::npos)
            return std::nullopt;
        const auto rest = text.substr (close + 1);
        if (! rest.empty() && rest.front() != ':')
            return std::nullopt;
        text = text.substr (1, close - 1);
    }
    else if (std::count (text.begin(), text.end(), ':') == 1 && text.find ('.') != std::string_view::npos)
    {
        text = text.substr (0, text.find (':')); // a.b.c.d:port
    }

    const std::string copy (text);
    in_addr v4{};
    in6_addr v6{};
    char written[INET6_ADDRSTRLEN] = {};
    if (inet_pton (AF_INET, copy.c_str(), &v4) == 1)
        return std::string (inet_ntop (AF_INET, &v4, written, sizeof written));
    if (inet_pton (AF_INET6, copy.c_str(), &v6) != 1)
        return std::nullopt;
    if (IN6_IS_ADDR_V4MAPPED (&v6))
    {
        std::copy_n (v6.s6_addr + 12, 4, reinterpret_cast<unsigned char*> (&v4));
        return std::string (inet_ntop (AF_INET, &v4, written, sizeof written));
    }
    return std::string (inet_ntop (AF_INET6, &v6, written, sizeof written));
}

std::string resolveClientAddress (std::string_view peer, const std::optional<std::string>& forwardedFor,
                                  const std::vector<std::string>& trustedProxies)
{
    // A peer that does not parse is kept exactly as given.
    const std::string peerAddress = canonicalAddress (peer).value_or (std::string (peer));
    const auto trusted = [&] (const std::string& address)
    { return std::find (trustedProxies.begin(), trustedProxies.end(), address) != trustedProxies.end(); };
    if (! forwardedFor || ! trusted (peerAddress))
        return peerAddress;

    std::string client = peerAddress;
    std::string_view chain = *forwardedFor;
    while (true)
    {
        const auto comma = chain.rfind (',');
        const auto entry = comma == std::string_view::npos ? chain : chain.substr (comma + 1);
        const auto address = canonicalAddress (entry);
        if (! address)
            return client; // a hop the trusted proxies did not write: the last one they vouch for is the
                           // client
        client = *address;
        // When even the leftmost entry is a trusted proxy, it is returned, because nothing lies
        // beyond it.
        if (! trusted (client) || comma == std::string_view::npos)
            return client;
        chain = chain.substr (0, comma);
    }
}
} // namespace orvane::service
