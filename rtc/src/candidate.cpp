/*
 * Parses one ICE candidate attribute into its fields, checking each field in turn and throwing
 * std::invalid_argument at the first bad one, then serves the fields through accessors and writes
 * the attribute back out from them. The anonymous-namespace helpers classify the connection
 * address and check host-name-like tokens, while trimming, splitting and number parsing come from
 * parsing.hpp. A default-constructed candidate keeps mEmpty set, so its text forms are empty
 * strings and its address and port are absent. Extensions are stored as name/value pairs in the
 * order read, so candidate() writes them back in that same order.
 */
#include "rtc/candidate.hpp"

#include "parsing.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace rtc
{
namespace
{

using impl::parseUnsigned;

// Tries IPv4 first, then IPv6; text both reject, such as "host.local", counts as Unresolved. The
// buffer is sized for IPv6, which also holds the 4-byte IPv4 result.
Candidate::Family addressFamily (const std::string& address)
{
    unsigned char buffer[sizeof (in6_addr)];
    if (inet_pton (AF_INET, address.c_str(), buffer) == 1)
        return Candidate::Family::Ipv4;
    if (inet_pton (AF_INET6, address.c_str(), buffer) == 1)
        return Candidate::Family::Ipv6;
    return Candidate::Family::Unresolved;
}

// Allows only letters, digits, dots and hyphens, 1 to 253 characters, not starting with a dot or
// hyphen. The same check is used for transport names, candidate types and host-name addresses.
bool isHostName (std::string_view name)
{
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.front() == '-')
        return false;
    return std::all_of (name.begin(), name.end(),
                        [] (char c)
                        {
                            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                   (c >= '0' && c <= '9') || c == '.' || c == '-';
                        });
}

[[noreturn]] void malformed (const std::string& why)
{
    throw std::invalid_argument ("Malformed ICE candidate: " + why);
}

} // namespace

Candidate::Candidate() = default;

Candidate::Candidate (std::string candidate) : Candidate (std::move (candidate), std::string()) {}

Candidate::Candidate (std::string candidate, std::string mid) : mMid (std::move (mid))
{
    std::string_view text = impl::trim (candidate);
    if (impl::startsWith (text, "a="))
        text.remove_prefix (2);
    if (! impl::startsWith (text, "candidate:"))
        malformed ("missing \"candidate:\" prefix");
    // 10 is the length of "candidate:".
    text.remove_prefix (10);

    const auto words = impl::splitWords (text);
    // Words 0 to 7 are foundation, component, transport, priority, address, port, "typ" and type;
    // any further words are extension name/value pairs.
    if (words.size() < 8)
        malformed ("too few fields");

    if (words[0].size() > 32 || ! impl::isIceChars (words[0]))
        malformed ("bad foundation");
    mFoundation = std::string (words[0]);

    const auto component = parseUnsigned<std::uint32_t> (words[1]);
    // A component of 0 or above 256 is rejected, as is a non-number.
    if (! component || *component < 1 || *component > 256)
        malformed ("bad component id");
    mComponent = *component;

    mTransport = std::string (words[2]);
    if (! isHostName (mTransport))
        malformed ("bad transport");

    const auto priority = parseUnsigned<std::uint32_t> (words[3]);
    if (! priority)
        malformed ("bad priority");
    mPriority = *priority;

    mAddress = std::string (words[4]);
    mFamily = addressFamily (mAddress);
    // A valid host name is accepted but leaves the family Unresolved, so isResolved() is false.
    if (mFamily == Family::Unresolved && ! isHostName (mAddress))
        malformed ("bad connection address");

    const auto port = parseUnsigned<std::uint16_t> (words[5]);
    if (! port)
        malformed ("bad port");
    mPort = *port;

    if (words[6] != "typ" || ! isHostName (words[7]))
        malformed ("bad candidate type");
    mTypeString = std::string (words[7]);

    if ((words.size() - 8) % 2 != 0)
        malformed ("extension without a value");
    for (std::size_t i = 8; i + 1 < words.size(); i += 2)
    {
        const std::string name (words[i]);
        const std::string value (words[i + 1]);
        // Only raddr and rport values are checked; other extensions, and repeated names, are kept
        // as written.
        if (name == "raddr" && addressFamily (value) == Family::Unresolved && ! isHostName (value))
            malformed ("bad related address");
        if (name == "rport" && ! parseUnsigned<std::uint16_t> (value))
            malformed ("bad related port");
        mExtensions.emplace_back (name, value);
    }
    // Cleared only after every check has passed, so a throwing constructor never yields a
    // non-empty candidate.
    mEmpty = false;
}

void Candidate::hintMid (std::string mid)
{
    // An existing mid is never overwritten.
    if (mMid.empty())
        mMid = std::move (mid);
}

std::string Candidate::foundation() const
{
    return mFoundation;
}

std::uint32_t Candidate::component() const
{
    return mComponent;
}

Candidate::Type Candidate::type() const
{
    if (mTypeString == "host")
        return Type::Host;
    if (mTypeString == "srflx")
        return Type::ServerReflexive;
    if (mTypeString == "prflx")
        return Type::PeerReflexive;
    if (mTypeString == "relay")
        return Type::Relayed;
    return Type::Unknown;
}

Candidate::TransportType Candidate::transportType() const
{
    if (impl::equalsIgnoreCase (mTransport, "UDP"))
        return TransportType::Udp;
    if (! impl::equalsIgnoreCase (mTransport, "TCP"))
        return TransportType::Unknown;
    // The first tcptype with a known value wins; an unknown value keeps the scan going, and a TCP
    // candidate with none ends as TcpUnknown.
    for (const auto& [name, value] : mExtensions)
    {
        if (name != "tcptype")
            continue;
        if (value == "active")
            return TransportType::TcpActive;
        if (value == "passive")
            return TransportType::TcpPassive;
        if (value == "so")
            return TransportType::TcpSo;
    }
    return TransportType::TcpUnknown;
}

std::uint32_t Candidate::priority() const
{
    return mPriority;
}

std::string Candidate::candidate() const
{
    if (mEmpty)
        return {};
    std::ostringstream out;
    out << "candidate:" << mFoundation << ' ' << mComponent << ' ' << mTransport << ' ' << mPriority << ' '
        << mAddress << ' ' << mPort << " typ " << mTypeString;
    for (const auto& [name, value] : mExtensions)
        out << ' ' << name << ' ' << value;
    return out.str();
}

std::string Candidate::mid() const
{
    return mMid;
}

Candidate::operator std::string() const
{
    return mEmpty ? std::string() : "a=" + candidate();
}

bool Candidate::operator== (const Candidate& other) const
{
    // Priority, extensions and mid are ignored, so the same candidate with a different priority
    // compares equal.
    return mFoundation == other.mFoundation && mComponent == other.mComponent &&
           impl::equalsIgnoreCase (mTransport, other.mTransport) && mAddress == other.mAddress &&
           mPort == other.mPort && mTypeString == other.mTypeString;
}

bool Candidate::isResolved() const
{
    return mFamily != Family::Unresolved;
}

Candidate::Family Candidate::family() const
{
    return mFamily;
}

std::optional<std::string> Candidate::address() const
{
    return mEmpty ? std::nullopt : std::optional (mAddress);
}

std::optional<std::uint16_t> Candidate::port() const
{
    return mEmpty ? std::nullopt : std::optional (mPort);
}

std::optional<std::string> Candidate::relatedAddress() const
{
    // The first raddr wins if the name repeats.
    for (const auto& [name, value] : mExtensions)
        if (name == "raddr")
            return value;
    return std::nullopt;
}

std::optional<std::uint16_t> Candidate::relatedPort() const
{
    for (const auto& [name, value] : mExtensions)
        if (name == "rport")
            return parseUnsigned<std::uint16_t> (value);
    return std::nullopt;
}

std::ostream& operator<< (std::ostream& out, const Candidate& candidate)
{
    return out << candidate.candidate();
}

std::ostream& operator<< (std::ostream& out, Candidate::Type type)
{
    switch (type)
    {
    case Candidate::Type::Host:
        return out << "host";
    case Candidate::Type::ServerReflexive:
        return out << "srflx";
    case Candidate::Type::PeerReflexive:
        return out << "prflx";
    case Candidate::Type::Relayed:
        return out << "relay";
    case Candidate::Type::Unknown:
        // Unknown, and any value outside the enumerators, prints "unknown".
        break;
    }
    return out << "unknown";
}

} // namespace rtc
