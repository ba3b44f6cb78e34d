#pragma once

#include "common.hpp"

#include <iosfwd>

namespace rtc
{

/** One ICE candidate (RFC 8839 section 5.1), as carried in an "a=candidate:" line or exchanged on its own
    through signalling together with the mid of the media section it belongs to. */
class Candidate
{
public:
    enum class Family
    {
        Unresolved, ///< the address is a host name, for example an mDNS ".local" name
        Ipv4,
        Ipv6
    };

    enum class Type
    {
        Unknown,
        Host,
        ServerReflexive,
        PeerReflexive,
        Relayed
    };

    enum class TransportType
    {
        Unknown,
        Udp,
        TcpActive,
        TcpPassive,
        TcpSo,
        TcpUnknown
    };

    /** An empty candidate. */
    Candidate();

    /** Parses "candidate:..." or "a=candidate:...". Throws std::invalid_argument when the text is not a
        well-formed candidate. */
    Candidate (std::string candidate);
    Candidate (std::string candidate, std::string mid);

    /** Sets the mid when the candidate came without one. */
    void hintMid (std::string mid);

    std::string foundation() const;
    std::uint32_t component() const;
    Type type() const;
    TransportType transportType() const;
    std::uint32_t priority() const;

    /** The candidate attribute without the "a=" prefix: "candidate:1 1 UDP 2122260223 10.0.0.1 5000 typ
     * host". */
    std::string candidate() const;
    std::string mid() const;

    /** The SDP line, with the "a=" prefix. */
    operator std::string() const;

    bool operator== (const Candidate& other) const;
    bool operator!= (const Candidate& other) const { return ! (*this == other); }

    /** True when the address is a numeric IPv4 or IPv6 address. */
    bool isResolved() const;
    Family family() const;

    /** The connection address as written (a numeric address or a host name) and its port. */
    std::optional<std::string> address() const;
    std::optional<std::uint16_t> port() const;

    /** The related address and port ("raddr", "rport") of a reflexive or relayed candidate. */
    std::optional<std::string> relatedAddress() const;
    std::optional<std::uint16_t> relatedPort() const;

private:
    std::string mFoundation;
    std::uint32_t mComponent = 0;
    std::string mTransport;
    std::uint32_t mPriority = 0;
    std::string mAddress;
    std::uint16_t mPort = 0;
    std::string mTypeString;
    std::vector<std::pair<std::string, std::string>> mExtensions;
    std::string mMid;
    Family mFamily = Family::Unresolved;
    bool mEmpty = true;
};

std::ostream& operator<< (std::ostream& out, const Candidate& candidate);
std::ostream& operator<< (std::ostream& out, Candidate::Type type);

} // namespace rtc
