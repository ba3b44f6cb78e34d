#pragma once

#include <rtc/configuration.hpp>

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace iceservers
{
/** Port of the public STUN server used when the listening service hands out no TURN server. */
constexpr int stunFallbackPort = 19302;

/** "stun:<host>:19302". */
std::string stunFallbackUrl (const std::string& host);

/** Appends at most one entry for one "urls" text of the credentials: a STUN entry made from the whole text
    for "stun:", a TURN relay (TLS for "turns:", TCP when the query asks for "transport=tcp", else UDP) for
    "turn:" and "turns:". Other schemes and texts without a port add nothing. Throws std::invalid_argument
    ("invalid stoi argument") or std::out_of_range ("stoi argument out of range") for a port that is not a
    number, and whatever the STUN entry's own parsing throws. */
void parseIceServerUrl (const std::string& urls, const std::string& username, const std::string& credential,
                        std::vector<rtc::IceServer>& list);

/** The ICE servers of one peer connection from the TURN credentials body (a JSON array of objects with
    "urls", "username" and "credential"), logging what it finds. When no element could be read, or the
    body is empty or unusable, the list holds only the STUN fallback. */
std::vector<rtc::IceServer> buildFromTurnBody (const std::string& turnBody,
                                               const rtc::IceServer& stunFallback);

/** The port text converted as std::stoi does (leading white space and a sign allowed, digits up to the
    first other character), with the messages the service-facing log quotes. */
int parsePortNumber (const std::string& text);
} // namespace iceservers
