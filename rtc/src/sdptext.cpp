/*
 * Small helpers for reading and writing session description text: splitting attributes, mapping
 * direction attributes to and from Description::Direction, and appending lines. malformed is the
 * one way these helpers report unreadable input.
 */
#include "sdptext.hpp"

#include <stdexcept>

namespace rtc::impl
{

[[noreturn]] void malformed (const std::string& why)
{
    throw std::invalid_argument ("Malformed session description: " + why);
}

std::pair<std::string_view, std::string_view> splitAttribute (std::string_view attribute)
{
    // Splits at the first colon only. "rtpmap:111 opus/48000/2" gives ("rtpmap", "111
    // opus/48000/2"), and "sendrecv" gives ("sendrecv", ""). Both parts are views into the
    // argument.
    const auto colon = attribute.find (':');
    if (colon == std::string_view::npos)
        return {attribute, {}};
    return {attribute.substr (0, colon), attribute.substr (colon + 1)};
}

std::optional<Description::Direction> directionFromName (std::string_view name)
{
    using Direction = Description::Direction;
    // The comparison is exact and case-sensitive; any other name, "SendOnly" included, gives
    // nullopt.
    if (name == "sendonly")
        return Direction::SendOnly;
    if (name == "recvonly")
        return Direction::RecvOnly;
    if (name == "sendrecv")
        return Direction::SendRecv;
    if (name == "inactive")
        return Direction::Inactive;
    return std::nullopt;
}

const char* directionName (Description::Direction direction)
{
    switch (direction)
    {
    case Description::Direction::SendOnly:
        return "sendonly";
    case Description::Direction::RecvOnly:
        return "recvonly";
    case Description::Direction::SendRecv:
        return "sendrecv";
    case Description::Direction::Inactive:
        return "inactive";
    case Description::Direction::Unknown:
        break;
    }
    // Reached for Unknown and for any value outside the enumerators, so callers must check for
    // nullptr.
    return nullptr;
}

void appendLine (std::string& sdp, std::string_view line, std::string_view eol)
{
    sdp.append (line);
    sdp.append (eol);
}

} // namespace rtc::impl
