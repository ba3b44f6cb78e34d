/*
 * Checks how rtc::Candidate reads ICE candidate lines. A table of valid lines, of the kinds
 * browsers send, is compared field by field. The text must come back the same with and without the
 * "a=" prefix. A mid hint must apply only to a candidate that has no mid. A table of malformed
 * lines must each throw std::invalid_argument. The parameterized tests each receive one table row
 * through GetParam.
 */
#include "rtc/candidate.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace
{

using rtc::Candidate;

// One row of the valid table: the input text and every field the parsed candidate must report.
// Family::Unresolved marks a host name in place of an IP address.
struct ValidCandidate
{
    const char* text;
    Candidate::Type type;
    Candidate::TransportType transport;
    Candidate::Family family;
    const char* address;
    std::uint16_t port;
    std::uint32_t priority;
    const char* relatedAddress; // nullptr when absent
};

class CandidateParsing : public testing::TestWithParam<ValidCandidate>
{
};

// Every row is built with mid "audio", and that mid must come back unchanged whatever the text
// contains.
TEST_P (CandidateParsing, ReadsEveryField)
{
    const auto& expected = GetParam();
    const Candidate candidate (expected.text, "audio");
    EXPECT_EQ (candidate.type(), expected.type);
    EXPECT_EQ (candidate.transportType(), expected.transport);
    EXPECT_EQ (candidate.family(), expected.family);
    // isResolved is expected to be false only for Family::Unresolved, which in the table is the
    // .local row.
    EXPECT_EQ (candidate.isResolved(), expected.family != Candidate::Family::Unresolved);
    EXPECT_EQ (candidate.address(), expected.address);
    EXPECT_EQ (candidate.port(), expected.port);
    EXPECT_EQ (candidate.priority(), expected.priority);
    EXPECT_EQ (candidate.mid(), "audio");
    // A null relatedAddress in the row means the candidate must report no related address at all,
    // not an empty one.
    if (expected.relatedAddress)
    {
        EXPECT_EQ (candidate.relatedAddress(), expected.relatedAddress);
    }
    else
    {
        EXPECT_FALSE (candidate.relatedAddress());
    }
}

// The rows cover host, server-reflexive (given with the "a=" prefix and upper-case UDP), relayed,
// an mDNS host name, IPv6, active TCP and peer-reflexive. The last row uses the smallest values:
// priority 1, port 1 and related address 0.0.0.0. Trailing pairs such as generation, ufrag,
// network-id and network-cost must not disturb the fields that are checked.
INSTANTIATE_TEST_SUITE_P (
    ShapesBrowsersSend, CandidateParsing,
    testing::Values (
        ValidCandidate{
            "candidate:842163049 1 udp 1677729535 10.200.0.1 50000 typ host generation 0 ufrag abcd "
            "network-id 1 network-cost 10",
            Candidate::Type::Host, Candidate::TransportType::Udp, Candidate::Family::Ipv4, "10.200.0.1",
            50000, 1677729535, nullptr},
        ValidCandidate{
            "a=candidate:1 1 UDP 1686052607 203.0.113.7 61000 typ srflx raddr 10.0.0.2 rport 61000",
            Candidate::Type::ServerReflexive, Candidate::TransportType::Udp, Candidate::Family::Ipv4,
            "203.0.113.7", 61000, 1686052607, "10.0.0.2"},
        ValidCandidate{"candidate:3 1 udp 41885439 198.51.100.4 3478 typ relay raddr 203.0.113.7 rport 61000",
                       Candidate::Type::Relayed, Candidate::TransportType::Udp, Candidate::Family::Ipv4,
                       "198.51.100.4", 3478, 41885439, "203.0.113.7"},
        ValidCandidate{
            "candidate:2 1 udp 2113937151 3b5c4a0e-1e5b-4c0e-9b55-d0f1e4f7a5b1.local 49603 typ host "
            "generation 0 network-cost 999",
            Candidate::Type::Host, Candidate::TransportType::Udp, Candidate::Family::Unresolved,
            "3b5c4a0e-1e5b-4c0e-9b55-d0f1e4f7a5b1.local", 49603, 2113937151, nullptr},
        ValidCandidate{"candidate:4 1 UDP 2122187007 fe80::1c43:b1ff:fec0:a249 40000 typ host",
                       Candidate::Type::Host, Candidate::TransportType::Udp, Candidate::Family::Ipv6,
                       "fe80::1c43:b1ff:fec0:a249", 40000, 2122187007, nullptr},
        ValidCandidate{"candidate:1 1 TCP 2105524479 10.200.0.1 9 typ host tcptype active",
                       Candidate::Type::Host, Candidate::TransportType::TcpActive, Candidate::Family::Ipv4,
                       "10.200.0.1", 9, 2105524479, nullptr},
        ValidCandidate{"candidate:5 1 udp 1 10.1.1.1 1 typ prflx raddr 0.0.0.0 rport 0",
                       Candidate::Type::PeerReflexive, Candidate::TransportType::Udp, Candidate::Family::Ipv4,
                       "10.1.1.1", 1, 1, "0.0.0.0"}));

// candidate() gives the text without "a=", and the string conversion gives it with "a=".
// Rebuilding from the prefix-less text yields an equal candidate, so equality does not depend on
// the prefix.
TEST (Candidate, WritesItselfBackWithAndWithoutTheAttributePrefix)
{
    const Candidate candidate ("a=candidate:1 1 UDP 2122252543 10.200.0.1 49603 typ host");
    EXPECT_EQ (candidate.candidate(), "candidate:1 1 UDP 2122252543 10.200.0.1 49603 typ host");
    EXPECT_EQ (std::string (candidate), "a=candidate:1 1 UDP 2122252543 10.200.0.1 49603 typ host");
    EXPECT_EQ (Candidate (candidate.candidate()), candidate);
}

// hintMid fills the mid only when construction gave none. An explicit mid, here "0", wins over any
// later hint.
TEST (Candidate, KeepsAGivenMidAndTakesAHintOnlyWhenItHasNone)
{
    Candidate withMid ("candidate:1 1 UDP 1 10.0.0.1 1 typ host", "0");
    withMid.hintMid ("audio");
    EXPECT_EQ (withMid.mid(), "0");

    Candidate withoutMid ("candidate:1 1 UDP 1 10.0.0.1 1 typ host");
    withoutMid.hintMid ("audio");
    EXPECT_EQ (withoutMid.mid(), "audio");
}

class MalformedCandidate : public testing::TestWithParam<const char*>
{
};

// Each row must throw exactly std::invalid_argument. Any other exception, or none, fails the row.
TEST_P (MalformedCandidate, IsRejectedWithInvalidArgument)
{
    EXPECT_THROW (Candidate (std::string (GetParam()), "audio"), std::invalid_argument);
}

// The first five rows are blank, whitespace-only, the bare prefix, unrelated text and a misspelled
// prefix. The numeric limits sit one step past the range: priority 4294967296 is 2^32, and port
// 65536 is 2^16. The last foundation has 33 characters.
INSTANTIATE_TEST_SUITE_P (
    Inputs, MalformedCandidate,
    testing::Values ("", "   ", "candidate:", "not a candidate", "a=candidat:1 1 UDP 1 10.0.0.1 1 typ host",
                     "candidate:1 1 UDP 1 10.0.0.1 1 host",                // "typ" missing
                     "candidate:1 1 UDP 1 10.0.0.1 1 typ",                 // type missing
                     "candidate:1 0 UDP 1 10.0.0.1 1 typ host",            // component 0
                     "candidate:1 999 UDP 1 10.0.0.1 1 typ host",          // component too large
                     "candidate:1 1 UDP 4294967296 10.0.0.1 1 typ host",   // priority beyond 32 bits
                     "candidate:1 1 UDP -5 10.0.0.1 1 typ host",           // signed priority
                     "candidate:1 1 UDP 1 10.0.0.1 65536 typ host",        // port beyond 16 bits
                     "candidate:1 1 UDP 1 10.0.0.1 80x typ host",          // trailing junk in the port
                     "candidate:1 1 UDP 1 bad/host 1 typ host",            // not an address nor a name
                     "candidate:1 1 UDP 1 10.0.0.1 1 typ host generation", // extension without value
                     "candidate:1 1 UDP 1 10.0.0.1 1 typ srflx rport x",   // bad related port
                     "candidate:f\xC3\xB6o 1 UDP 1 10.0.0.1 1 typ host",   // foundation outside ice-char
                     "candidate:012345678901234567890123456789012 1 UDP 1 10.0.0.1 1 typ host")); // too long

} // namespace
