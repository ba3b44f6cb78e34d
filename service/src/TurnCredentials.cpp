/*
 * Builds the ICE server list for one user. TURN URLs get a time-limited user name and password,
 * and STUN URLs get none. issue computes the expiry and user name once, derives the password with
 * passwordFor, and gives the same pair to every TURN URL.
 */
#include "TurnCredentials.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace orvane::service
{
TurnCredentialIssuer::TurnCredentialIssuer (std::vector<std::string> turn, std::vector<std::string> stun,
                                            std::string sharedSecret, std::int64_t lifetime)
    : turnUrls (std::move (turn)), stunUrls (std::move (stun)), secret (std::move (sharedSecret)),
      lifetimeSeconds (lifetime)
{
}

std::vector<IceServerEntry> TurnCredentialIssuer::issue (std::string_view user,
                                                         std::int64_t nowWallMillis) const
{
    std::vector<IceServerEntry> entries;
    // With no TURN URLs, no password is computed and the list holds only STUN entries.
    if (! turnUrls.empty())
    {
        // Integer division drops the milliseconds: nowWallMillis 5999 with a lifetime of 600 gives
        // expiry 605.
        const std::int64_t expiry = nowWallMillis / 1000 + lifetimeSeconds;
        const std::string username = std::to_string (expiry) + ":" + std::string (user);
        const std::string password = passwordFor (secret, username);
        for (const auto& url : turnUrls)
            entries.push_back ({url, username, password});
    }
    for (const auto& url : stunUrls)
        entries.push_back ({url, {}, {}});
    return entries;
}

std::string TurnCredentialIssuer::passwordFor (std::string_view key, std::string_view username)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (HMAC (EVP_sha1(), key.data(), static_cast<int> (key.size()),
              reinterpret_cast<const unsigned char*> (username.data()), username.size(), digest,
              &digestLength) == nullptr)
        throw std::runtime_error ("HMAC-SHA1 is unavailable");

    // Base64 takes 4 characters per 3 input bytes, rounded up, and the extra byte holds the NUL
    // that EVP_EncodeBlock writes. A 20-byte SHA-1 digest gives 4 * 7 + 1 = 29.
    std::string encoded (4 * ((digestLength + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock (reinterpret_cast<unsigned char*> (encoded.data()), digest,
                                         static_cast<int> (digestLength));
    // written excludes the NUL, so 28 characters remain for SHA-1.
    encoded.resize (static_cast<std::size_t> (written));
    return encoded;
}
} // namespace orvane::service
