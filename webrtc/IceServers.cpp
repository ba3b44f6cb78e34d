/*
 * Turns the listening service's TURN credentials body into the ICE server list for one peer
 * connection. buildFromTurnBody reads the JSON array and passes each element's "urls", "username"
 * and "credential" to parseIceServerUrl. That function splits off the scheme, the transport query,
 * the host and the port, and uses parsePortNumber for the port. An exception from one element is
 * logged and does not stop the others, and the caller's STUN fallback is used when no element
 * parsed.
 */
#include "webrtc/IceServers.h"

#include "core/Log.h"
#include "webrtc/LogText.h"

#include <cctype>
#include <cstdint>
#include <limits>
#include <stdexcept>

using webrtclog::fromStd;

namespace iceservers
{
std::string stunFallbackUrl (const std::string& host)
{
    return "stun:" + host + ":" + std::to_string (stunFallbackPort);
}

// Scans by hand with std::stoi's acceptance rules and messages: "  +3478x" skips the spaces and
// the sign, reads 3478 and stops at 'x'. A lone "-" has no digit and throws std::invalid_argument.
int parsePortNumber (const std::string& text)
{
    std::size_t at = 0;
    while (at < text.size() && std::isspace (static_cast<unsigned char> (text[at])) != 0)
        ++at;

    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        negative = text[at++] == '-';

    const auto firstDigit = at;
    std::int64_t value = 0;
    bool outOfRange = false;
    for (; at < text.size() && std::isdigit (static_cast<unsigned char> (text[at])) != 0; ++at)
    {
        value = value * 10 + (text[at] - '0');
        // The limit is one above the int maximum so that "-2147483648" still fits. Past it the
        // accumulator restarts at 0, so any number of digits is scanned without overflowing.
        if (value > std::int64_t{std::numeric_limits<int>::max()} + 1)
        {
            outOfRange = true;
            value = 0; // keep scanning the digits without overflowing
        }
    }

    if (at == firstDigit)
        throw std::invalid_argument ("invalid stoi argument");
    // A positive 2147483648 passes the scan's limit but not int, so it is rejected here. With a
    // minus sign the same magnitude is returned as the int minimum.
    if (! negative && value > std::numeric_limits<int>::max())
        outOfRange = true;
    if (outOfRange)
        throw std::out_of_range ("stoi argument out of range");
    return static_cast<int> (negative ? -value : value);
}

void parseIceServerUrl (const std::string& urls, const std::string& username, const std::string& credential,
                        std::vector<rtc::IceServer>& list)
{
    enum class Scheme
    {
        stun,
        turns,
        turn
    };

    Scheme scheme;
    std::string rest;
    if (urls.rfind ("stun:", 0) == 0)
    {
        scheme = Scheme::stun;
        rest = urls.substr (5);
    }
    else if (urls.rfind ("turns:", 0) == 0)
    {
        scheme = Scheme::turns;
        rest = urls.substr (6);
    }
    else if (urls.rfind ("turn:", 0) == 0)
    {
        scheme = Scheme::turn;
        rest = urls.substr (5);
    }
    else
    {
        return;
    }

    bool tcp = false;
    // The query is searched for "transport=tcp" anywhere after '?' and then cut off. For example
    // "turn:host:3478?transport=tcp" leaves "host:3478" and marks TCP.
    if (const auto query = rest.find ('?'); query != std::string::npos)
    {
        tcp = rest.find ("transport=tcp", query) != std::string::npos;
        rest.resize (query);
    }

    // The first colon separates the host from the port. "stun:host" has no colon and adds nothing.
    const auto colon = rest.find (':');
    if (rest.empty() || colon == std::string::npos)
        return;

    const auto host = rest.substr (0, colon);
    // Taken as a 16-bit port, as the credentials' URLs always carry one.
    const auto port = static_cast<std::uint16_t> (parsePortNumber (rest.substr (colon + 1)));

    // A relay without a host or with port 0 would make every peer connection refuse the whole list.
    if (host.empty() || port == 0)
        return;

    // STUN entries keep the whole text, query included, and the rtc::IceServer URL constructor
    // parses it. The credentials are not used for them.
    if (scheme == Scheme::stun)
    {
        list.emplace_back (urls);
        return;
    }

    // "turns:" always gives a TLS relay whatever its query says. For "turn:" the query picks TCP
    // or UDP.
    const auto relayType = scheme == Scheme::turns ? rtc::IceServer::RelayType::TurnTls
                           : tcp                   ? rtc::IceServer::RelayType::TurnTcp
                                                   : rtc::IceServer::RelayType::TurnUdp;
    list.emplace_back (host, port, username, credential, relayType);
}

std::vector<rtc::IceServer> buildFromTurnBody (const std::string& turnBody,
                                               const rtc::IceServer& stunFallback)
{
    std::vector<rtc::IceServer> list;
    // Becomes true when any element's parse returns without throwing, whether or not it appended
    // an entry. Only a false value adds the fallback.
    bool anyParsed = false;

    if (! turnBody.empty())
    {
        juce::var parsed;
        // A body that is not JSON or not an array is logged and leaves the list empty, so the
        // fallback below is used.
        if (juce::JSON::parse (fromStd (turnBody), parsed).failed() || ! parsed.isArray())
        {
            logError ("WebRTC: TURN JSON parse failed or not an array");
        }
        else
        {
            for (const auto& element : *parsed.getArray())
            {
                const auto urls = element.getProperty ("urls", {}).toString().toStdString();
                const auto username = element.getProperty ("username", {}).toString().toStdString();
                const auto credential = element.getProperty ("credential", {}).toString().toStdString();
                // Elements without "urls" are skipped without counting as parsed. This includes
                // non-object elements, whose property lookup yields the default.
                if (urls.empty())
                    continue;
                try
                {
                    parseIceServerUrl (urls, username, credential, list);
                    anyParsed = true;
                }
                catch (const std::exception& e)
                {
                    logError ("WebRTC: ICE server '" + fromStd (urls) + "': " + fromStd (e.what()));
                }
            }
            logMessage ("WebRTC: fetched " + juce::String (static_cast<int> (list.size())) + " ICE servers");
        }
    }

    if (! anyParsed)
    {
        list.push_back (stunFallback);
        logMessage ("WebRTC: no TURN servers, using STUN fallback");
    }
    return list;
}
} // namespace iceservers
