/*
 * Wraps libnice for the ICE agent. It turns libnice candidates into SDP candidate text and lists
 * the interface addresses to gather host candidates on. It also routes libnice's GLib log output
 * into the library logger, once per process. Smaller helpers test address text and map the
 * configured TURN transport to libnice's relay type.
 */
#include "niceutil.hpp"

#include "logger.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <mutex>
#include <sstream>

namespace rtc::impl
{

const char* candidateTypeName (NiceCandidateType type)
{
    switch (type)
    {
    case NICE_CANDIDATE_TYPE_HOST:
        return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
        return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
        return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED:
        return "relay";
    }
    // Reached only for a value outside the four listed types, which is then written as a host
    // candidate.
    return "host";
}

std::string addressText (const NiceAddress& address)
{
    // NICE_ADDRESS_STRING_LEN is libnice's size for the longest address text, IPv6 included.
    char buffer[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string (&address, buffer);
    return buffer;
}

/** The candidate attribute (RFC 8839 section 5.1) for a libnice candidate. */
std::string formatCandidate (const NiceCandidate& candidate)
{
    std::ostringstream out;
    const bool udp = candidate.transport == NICE_CANDIDATE_TRANSPORT_UDP;
    out << "candidate:" << candidate.foundation << ' ' << candidate.component_id << ' '
        << (udp ? "UDP" : "TCP") << ' ' << candidate.priority << ' ' << addressText (candidate.addr) << ' '
        << nice_address_get_port (&candidate.addr) << " typ " << candidateTypeName (candidate.type);
    if (candidate.type != NICE_CANDIDATE_TYPE_HOST)
    {
        // Every non-host candidate gets raddr and rport, using the base address when libnice has a
        // valid one.
        if (nice_address_is_valid (&candidate.base_addr))
            out << " raddr " << addressText (candidate.base_addr) << " rport "
                << nice_address_get_port (&candidate.base_addr);
        else
            out << " raddr 0.0.0.0 rport 0";
    }
    if (! udp)
    {
        // Any TCP transport that is neither active nor passive is written as "so".
        const char* tcpType = candidate.transport == NICE_CANDIDATE_TRANSPORT_TCP_ACTIVE    ? "active"
                              : candidate.transport == NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE ? "passive"
                                                                                            : "so";
        out << " tcptype " << tcpType;
    }
    return out.str();
}

/** The addresses to gather host candidates on: those of every interface that is up, except loopback and
    IPv6 link-local ones. libnice's own choice would also skip interfaces it takes for containers' by their
    names ("veth", "docker"), which may well be the only ones a machine has. Loopback is used only when
    nothing else is there. */
std::vector<std::string> localAddresses()
{
    std::vector<std::string> addresses;
    std::vector<std::string> loopback;
    ifaddrs* list = nullptr;
    // When the interface list cannot be read, the result is empty and nothing has to be freed.
    if (getifaddrs (&list) != 0)
        return addresses;
    for (auto* entry = list; entry; entry = entry->ifa_next)
    {
        // Entries without an address or on an interface that is down are skipped.
        if (! entry->ifa_addr || (entry->ifa_flags & IFF_UP) == 0)
            continue;
        const auto family = entry->ifa_addr->sa_family;
        // Only IPv4 and IPv6 entries count; other families, such as link-layer entries, are
        // skipped.
        if (family != AF_INET && family != AF_INET6)
            continue;
        if (family == AF_INET6 &&
            IN6_IS_ADDR_LINKLOCAL (&reinterpret_cast<sockaddr_in6*> (entry->ifa_addr)->sin6_addr))
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw =
            family == AF_INET
                ? static_cast<const void*> (&reinterpret_cast<sockaddr_in*> (entry->ifa_addr)->sin_addr)
                : static_cast<const void*> (&reinterpret_cast<sockaddr_in6*> (entry->ifa_addr)->sin6_addr);
        // An address that cannot be turned into text is skipped rather than added empty.
        if (! inet_ntop (family, raw, text, sizeof (text)))
            continue;
        ((entry->ifa_flags & IFF_LOOPBACK) != 0 ? loopback : addresses).emplace_back (text);
    }
    // The list is freed only on this path; the early return above had nothing allocated.
    freeifaddrs (list);
    return addresses.empty() ? loopback : addresses;
}

/** libnice's own warnings go to the library's log instead of standard error, where a plug-in host would lose
    them. Its debug output (only with NICE_DEBUG set) stays out: it spells out TURN credentials. */
void routeLibniceLog()
{
    // call_once installs the handlers a single time even when several connections start at once on
    // different threads.
    static std::once_flag once;
    std::call_once (once,
                    []
                    {
                        const auto handler =
                            [] (const gchar* domain, GLogLevelFlags flags, const gchar* message, gpointer)
                        {
                            // Error and critical map to Error, warning maps to Warning, and
                            // message or info map to Info. Debug never gets here, because the
                            // level mask below leaves it out.
                            const auto level = (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0
                                                   ? LogLevel::Error
                                               : (flags & G_LOG_LEVEL_WARNING) != 0 ? LogLevel::Warning
                                                                                    : LogLevel::Info;
                            // Text is built only when the logger would keep it; a null domain or
                            // message is replaced rather than dereferenced.
                            if (logEnabled (level))
                                logMessage (level, std::string (domain ? domain : "libnice") + ": " +
                                                       (message ? message : ""));
                        };
                        // The fatal and recursion flags are part of the mask, so messages carrying
                        // them reach this handler as well.
                        const auto levels = static_cast<GLogLevelFlags> (
                            G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING |
                            G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
                        // A handler is set for each of libnice's three log domains; other GLib
                        // domains keep their own handlers.
                        for (const char* domain : {"libnice", "libnice-stun", "libnice-socket"})
                            g_log_set_handler (domain, levels, handler, nullptr);
                    });
}

bool isLoopback (const std::string& address)
{
    // rfind starting at position 0 is a prefix test. Any 127.x.y.z address matches, but among IPv6
    // texts only the exact "::1" does.
    return address.rfind ("127.", 0) == 0 || address == "::1";
}

bool isNumericAddress (const std::string& host)
{
    NiceAddress address;
    nice_address_init (&address);
    // Uses libnice's own parser, so only IPv4 or IPv6 literals are accepted; host names return
    // false and are never resolved.
    return nice_address_set_from_string (&address, host.c_str()) == TRUE;
}

NiceRelayType niceRelayType (IceServer::RelayType type)
{
    switch (type)
    {
    case IceServer::RelayType::TurnTcp:
        return NICE_RELAY_TYPE_TURN_TCP;
    case IceServer::RelayType::TurnTls:
        return NICE_RELAY_TYPE_TURN_TLS;
    case IceServer::RelayType::TurnUdp:
        // TurnUdp, and any value outside the enum, fall through to the UDP relay type.
        break;
    }
    return NICE_RELAY_TYPE_TURN_UDP;
}

} // namespace rtc::impl
