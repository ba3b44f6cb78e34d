/*
 * Tests offercandidates::trim, which filters gathered ICE candidate lines: it keeps useful,
 * distinct lines in their order, drops duplicates and lines it cannot use, and caps each candidate
 * type and the total. candidate() builds a line from an address, port, type, transport and any
 * trailing attributes, with a fixed foundation and priority.
 */
#include "webrtc/OfferCandidates.h"

#include <gtest/gtest.h>

namespace
{
std::string candidate (const std::string& address, int port, const std::string& type,
                       const std::string& transport = "UDP", const std::string& extra = {})
{
    return "candidate:1 1 " + transport + " 2122260223 " + address + " " + std::to_string (port) + " typ " +
           type + extra;
}

TEST (OfferCandidates, UsefulDistinctCandidatesPassInTheirOrder)
{
    const std::vector<std::string> gathered{
        candidate ("10.0.0.2", 40000, "host"),
        candidate ("203.0.113.5", 40000, "srflx", "UDP", " raddr 10.0.0.2 rport 40000"),
        candidate ("198.51.100.7", 50000, "relay"), candidate ("2001:db8::2", 40002, "host")};
    EXPECT_EQ (offercandidates::trim (gathered), gathered);
}

TEST (OfferCandidates, DuplicatesUnreachableAndMalformedLinesAreDropped)
{
    const auto kept = candidate ("10.0.0.2", 40000, "host");
    // A line that repeats address, port and type counts as a duplicate even with a different
    // foundation, priority and transport case. Loopback, link-local, the TCP active line, empty,
    // non-candidate, truncated and over-long lines are all dropped.
    const std::vector<std::string> gathered{
        kept,
        "candidate:2 1 udp 1 10.0.0.2 40000 typ host", // the same address, port and type again
        candidate ("127.0.0.1", 40001, "host"),
        candidate ("::1", 40002, "host"),
        candidate ("fe80::1", 40003, "host"),
        candidate ("10.0.0.2", 9, "host", "TCP", " tcptype active"),
        "",
        "a=end-of-candidates",
        "candidate:1 1 UDP 1 10.0.0.3",
        candidate ("10.0.0.4", 40004, "host") + std::string (1100, 'x'),
    };
    EXPECT_EQ (offercandidates::trim (gathered), std::vector<std::string>{kept});
}

TEST (OfferCandidates, EachKindIsCappedAndTheWholeStaysWithinWhatTheServiceAccepts)
{
    std::vector<std::string> gathered;
    // 40 rounds give 40 host lines, 40 srflx lines and 80 relay lines, with two relays per port,
    // one UDP and one TCP.
    for (int i = 0; i < 40; ++i)
    {
        gathered.push_back (candidate ("10.0." + std::to_string (i) + ".2", 40000, "host"));
        gathered.push_back (candidate ("203.0.113." + std::to_string (i), 40000, "srflx"));
        for (const auto* transport : {"UDP", "TCP"})
            gathered.push_back (candidate ("198.51.100.7", 50000 + i, "relay", transport));
    }
    const auto kept = offercandidates::trim (gathered);

    auto count = [&] (const std::string& type)
    {
        return std::count_if (kept.begin(), kept.end(),
                              [&] (const auto& line)
                              { return line.find ("typ " + type) != std::string::npos; });
    };
    // The caps leave 16 host, 8 srflx and 24 relay lines, 48 in all, and the first gathered line
    // stays first.
    EXPECT_EQ (count ("host"), 16);
    EXPECT_EQ (count ("srflx"), 8);
    EXPECT_EQ (count ("relay"), 24);
    EXPECT_LE (kept.size(), offercandidates::maxTotal);
    EXPECT_EQ (kept.front(), gathered.front());
}
} // namespace
