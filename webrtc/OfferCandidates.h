#pragma once

#include <cstddef>
#include <string>
#include <vector>

/** What a listener's offer may carry: the listening service refuses more than 64 candidates or a line over
    1024 bytes, and a machine with many interfaces and relay transports gathers more than that. */
namespace offercandidates
{
inline constexpr std::size_t maxTotal = 64;
inline constexpr std::size_t maxLineBytes = 1024;
inline constexpr std::size_t maxHost = 16;
inline constexpr std::size_t maxReflexive = 8; // srflx and prflx each
inline constexpr std::size_t maxRelay = 24;

/** The candidates worth sending, in their gathered order: lines that are not candidates, too long, or
    duplicates of an earlier one (same transport, address, port and type) are dropped, as are loopback and
    IPv6 link-local addresses, which no browser elsewhere can reach, and active TCP candidates, which
    listen on nothing; then each kind is capped, and the whole at maxTotal. */
std::vector<std::string> trim (const std::vector<std::string>& gathered);
} // namespace offercandidates
