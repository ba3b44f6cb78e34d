#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::service
{
/** An IPv4 or IPv6 address written one way: IPv4 dotted, IPv6 as inet_ntop writes it, an IPv4 address mapped
    into IPv6 (::ffff:a.b.c.d) as plain IPv4. Also reads "a.b.c.d:port" and "[v6]:port" as some proxies
    write them. nullopt for anything else. */
std::optional<std::string> canonicalAddress (std::string_view text);

/** The address of the client behind a request. peer is the address of the connection; forwardedFor is the
    X-Forwarded-For header (all of its lines joined with commas), absent when none came. The header is
    believed only when the peer is one of the trusted proxies; then the chain is read from the right, and the
    first address that is not a trusted proxy is the client (addresses further left were written by whoever
    connected to the first proxy, and anybody can write anything there). */
std::string resolveClientAddress (std::string_view peer, const std::optional<std::string>& forwardedFor,
                                  const std::vector<std::string>& trustedProxies);
} // namespace orvane::service
