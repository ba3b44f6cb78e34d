/*
 * Checks the shape of ids and secrets the service receives, compares secrets, hashes text with
 * SHA-256 and reduces a client address to the key that per-address limits count by. The validators
 * look only at length and character set. addressKeyOf parses IPv6 text with inet_pton and keeps
 * its first 64 bits, but turns an IPv4-mapped address back into dotted IPv4.
 */
#include "Ids.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>

#include <algorithm>

namespace orvane::service
{
namespace
{
bool isLowerHex (char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool isIdCharacter (char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
} // namespace

bool isValidStudioId (std::string_view id)
{
    return id.size() >= 8 && id.size() <= 64 && std::all_of (id.begin(), id.end(), isIdCharacter);
}

bool isValidListenerId (std::string_view id)
{
    return id.size() == listenerIdLength && std::all_of (id.begin(), id.end(), isLowerHex);
}

bool isValidSecret (std::string_view secret)
{
    return secret.size() == secretLength && std::all_of (secret.begin(), secret.end(), isLowerHex);
}

std::string addressKeyOf (std::string_view address)
{
    // Text without a colon (IPv4 or anything else) is returned whole. Text of INET6_ADDRSTRLEN
    // characters or more cannot be IPv6 text, so it is returned without parsing.
    if (address.find (':') == std::string_view::npos || address.size() >= INET6_ADDRSTRLEN)
        return std::string (address);
    const std::string text (address);
    unsigned char bytes[16];
    // The copy gives inet_pton the NUL-terminated string it needs; text that does not parse comes
    // back unchanged.
    if (inet_pton (AF_INET6, text.c_str(), bytes) != 1)
        return text;
    static constexpr unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    char key[48];
    if (std::equal (bytes, bytes + 12, mappedPrefix))
    {
        // An IPv4 client seen through an IPv6 socket: it is the IPv4 address.
        std::snprintf (key, sizeof key, "%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]);
        return key;
    }
    // Only bytes 0 to 7 are written, so every address in one /64 gets the same key:
    // "2001:db8:1:2::5" gives "2001:0db8:0001:0002::/64".
    std::snprintf (key, sizeof key, "%02x%02x:%02x%02x:%02x%02x:%02x%02x::/64", bytes[0], bytes[1], bytes[2],
                   bytes[3], bytes[4], bytes[5], bytes[6], bytes[7]);
    return key;
}

bool secretsEqual (std::string_view a, std::string_view b)
{
    // Unequal lengths return before CRYPTO_memcmp runs, so the time taken reveals only whether the
    // lengths match.
    return a.size() == b.size() && CRYPTO_memcmp (a.data(), b.data(), a.size()) == 0;
}

std::string sha256Hex (std::string_view text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest (text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve (length * 2);
    for (unsigned int i = 0; i < length; ++i)
    {
        // High nibble first, so the byte 0xa7 becomes "a7".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}
} // namespace orvane::service
