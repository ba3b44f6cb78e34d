/*
 * Filters a listener's gathered ICE candidate lines down to what its offer may carry, keeping
 * their gathered order. trim walks the lines once and splits each into whitespace fields. It drops
 * lines that are malformed, unreachable, active TCP or duplicates, then applies a cap per type and
 * a cap on the total. lowered makes the address checks and the duplicate key ignore case, and
 * capFor maps a type to its cap.
 */
#include "webrtc/OfferCandidates.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <sstream>

namespace offercandidates
{
namespace
{
std::string lowered (std::string text)
{
    std::transform (text.begin(), text.end(), text.begin(),
                    [] (unsigned char c) { return static_cast<char> (std::tolower (c)); });
    return text;
}

bool isUnreachableAddress (const std::string& address)
{
    const auto lower = lowered (address);
    return lower.rfind ("127.", 0) == 0 || lower == "::1" || lower.rfind ("fe80:", 0) == 0;
}

std::size_t capFor (const std::string& type)
{
    if (type == "host")
        return maxHost;
    if (type == "srflx" || type == "prflx")
        return maxReflexive;
    if (type == "relay")
        return maxRelay;
    // Any other type gets a cap of zero, so its lines are never kept.
    return 0;
}
} // namespace

std::vector<std::string> trim (const std::vector<std::string>& gathered)
{
    std::vector<std::string> kept;
    std::set<std::string> seen;
    std::map<std::string, std::size_t> perType;

    for (const auto& line : gathered)
    {
        // The total is checked first, so once 64 lines are kept the remaining lines are not even
        // parsed.
        if (kept.size() >= maxTotal)
            break;
        if (line.size() > maxLineBytes || line.rfind ("candidate:", 0) != 0)
            continue;

        // candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> [extensions]
        std::istringstream fields (line);
        std::vector<std::string> parts;
        for (std::string part; fields >> part;)
            parts.push_back (part);
        if (parts.size() < 8 || parts[6] != "typ")
            continue;

        const auto transport = lowered (parts[2]);
        const auto& address = parts[4];
        const auto& type = parts[7];
        // parts.begin() + 8 is in range because at least eight fields were required; only the
        // fields after the type are searched for "active".
        const bool activeTcp =
            transport == "tcp" && std::find (parts.begin() + 8, parts.end(), "active") != parts.end();
        if (activeTcp || isUnreachableAddress (address))
            continue;

        if (! seen.insert (transport + " " + lowered (address) + " " + parts[5] + " " + type).second)
            continue;
        // The first lookup of a type creates its count at zero; with maxHost 16, the 17th distinct
        // host line is skipped while later srflx or relay lines still go in.
        if (perType[type] >= capFor (type))
            continue;
        ++perType[type];
        kept.push_back (line);
    }
    return kept;
}
} // namespace offercandidates
