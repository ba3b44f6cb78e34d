#include "Ids.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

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
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}
} // namespace orvane::service
