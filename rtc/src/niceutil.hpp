#pragma once

#include "rtc/configuration.hpp"

#include <nice/agent.h>

#include <string>
#include <vector>

namespace rtc::impl
{

const char* candidateTypeName (NiceCandidateType type);

std::string addressText (const NiceAddress& address);

/** The candidate attribute (RFC 8839 section 5.1) for a libnice candidate. */
std::string formatCandidate (const NiceCandidate& candidate);

/** The addresses to gather host candidates on: those of every interface that is up, except loopback and
    IPv6 link-local ones; loopback only when nothing else is there. */
std::vector<std::string> localAddresses();

/** Sends libnice's warnings to the library's log (once per process). */
void routeLibniceLog();

bool isLoopback (const std::string& address);

bool isNumericAddress (const std::string& host);

NiceRelayType niceRelayType (IceServer::RelayType type);

} // namespace rtc::impl
