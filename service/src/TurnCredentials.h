#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::service
{
/** One entry of the ICE server list handed to the plug-in and to listener pages. */
struct IceServerEntry
{
    std::string urls;
    std::string username;   // empty for STUN
    std::string credential; // empty for STUN
};

/** Issues time-limited TURN credentials in the TURN REST scheme that coturn checks with
    --use-auth-secret: the user name is "<expiry in Unix seconds>:<user>", the password the Base64 of
    HMAC-SHA1 over the user name, keyed with the secret shared with the TURN server. */
class TurnCredentialIssuer
{
public:
    TurnCredentialIssuer (std::vector<std::string> turnUrls, std::vector<std::string> stunUrls,
                          std::string secret, std::int64_t lifetimeSeconds);

    /** One entry per configured URL, TURN entries with credentials valid for the lifetime from nowWallMillis;
        empty when nothing is configured. */
    std::vector<IceServerEntry> issue (std::string_view user, std::int64_t nowWallMillis) const;

    /** The TURN REST password for a user name. */
    static std::string passwordFor (std::string_view secret, std::string_view username);

private:
    std::vector<std::string> turnUrls;
    std::vector<std::string> stunUrls;
    std::string secret;
    std::int64_t lifetimeSeconds;
};
} // namespace orvane::service
