#pragma once

#include <string>
#include <string_view>

namespace orvane::service
{
/** A studio id as it may appear in a path: 8 to 64 letters, digits, "-" or "_". The plug-in makes
    36-character UUID-shaped ids, but an id restored from a project is used unchanged, so the service
    accepts any id of that safe shape rather than only UUIDs. */
bool isValidStudioId (std::string_view id);

/** A listener id as this service issues them: 32 lowercase hexadecimal digits. */
bool isValidListenerId (std::string_view id);

/** A session token or listener key as this service issues them: 64 lowercase hexadecimal digits. */
bool isValidSecret (std::string_view secret);

/** Compares two secrets in time that depends only on their lengths. */
bool secretsEqual (std::string_view a, std::string_view b);

/** The SHA-256 digest of text as 64 lowercase hexadecimal digits (empty if the digest fails). */
std::string sha256Hex (std::string_view text);

/** The part of a client address that per-address limits count by: an IPv4 address whole, an IPv6 address
    by its /64 (one host or household gets a whole /64 and may use any address in it). Text that is neither
    is returned as it is. */
std::string addressKeyOf (std::string_view address);

/** Length of a listener id, and of a token or key, in characters. */
inline constexpr std::size_t listenerIdLength = 32;
inline constexpr std::size_t secretLength = 64;
} // namespace orvane::service
