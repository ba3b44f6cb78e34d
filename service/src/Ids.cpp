#include "Ids.h"

#include <openssl/crypto.h>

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

bool secretsEqual (std::string_view a, std::string_view b)
{
    return a.size() == b.size() && CRYPTO_memcmp (a.data(), b.data(), a.size()) == 0;
}
} // namespace orvane::service
