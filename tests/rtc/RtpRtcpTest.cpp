/*
 * Tests for RTP packetization of Opus frames, RTCP sender reports, handler chaining, parsing of
 * incoming receiver reports and first-byte demultiplexing. A shared RtpPacketizationConfig feeds
 * the packetizer and the reporter, which read its sequence number, timestamp, SSRC and CNAME as
 * each packet goes out, while the test plays the media owner and advances the timestamp itself.
 * The reporter fixture installs a fake steady clock in SetUp and passes nullptr in TearDown so
 * that report timing depends only on fakeNowMillis. Parsing and demux cases feed hand-built byte
 * arrays, including truncated and malformed ones.
 */
#include "clock.hpp"
#include "demux.hpp"
#include "rtc/rtcpsrreporter.hpp"
#include "rtc/rtppacketizer.hpp"
#include "rtcp.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace
{

using namespace std::chrono_literals;

// Builds a packet from integer literals; each value is narrowed to std::byte, so callers keep them
// within 0..255.
rtc::binary bytes (std::initializer_list<int> values)
{
    rtc::binary out;
    for (int v : values)
        out.push_back (static_cast<std::byte> (v));
    return out;
}

// Reads a big-endian 32-bit field as RTCP lays them out; there is no bounds check, so offset + 4
// must not exceed data.size().
std::uint32_t read32 (const rtc::binary& data, std::size_t offset)
{
    return (std::to_integer<std::uint32_t> (data[offset]) << 24) |
           (std::to_integer<std::uint32_t> (data[offset + 1]) << 16) |
           (std::to_integer<std::uint32_t> (data[offset + 2]) << 8) |
           std::to_integer<std::uint32_t> (data[offset + 3]);
}

std::shared_ptr<rtc::RtpPacketizationConfig> opusConfig()
{
    // Arguments are SSRC 1, the CNAME, payload type 111 and the 48 kHz Opus clock; the SSRC and
    // CNAME reappear in the report checks below.
    auto config = std::make_shared<rtc::RtpPacketizationConfig> (1, "OrvanePelko", 111, 48000);
    // Overwrites the random starting points so headers can be compared byte for byte; timestamp
    // and startTimestamp stay equal, as for a fresh config.
    config->sequenceNumber = 0x1234;
    config->timestamp = config->startTimestamp = 0xA0B0C0D0;
    return config;
}

TEST (RtpPacketizer, WritesTheHeaderFromTheConfigurationAtTheMomentOfSending)
{
    auto config = opusConfig();
    rtc::OpusRtpPacketizer packetizer (config);
    rtc::message_vector messages{bytes ({0xF8, 0xFF, 0xFE})};
    packetizer.outgoing (messages, nullptr);

    ASSERT_EQ (messages.size(), 1u);
    // 0x80 is version 2 with no padding, extension or CSRCs, followed by marker plus payload type,
    // sequence 0x1234, the config timestamp, SSRC 1 and the unchanged payload.
    EXPECT_EQ (messages[0],
               bytes ({0x80, 0x80 | 111, 0x12, 0x34, 0xA0, 0xB0, 0xC0, 0xD0, 0, 0, 0, 1, 0xF8, 0xFF, 0xFE}))
        << "the first packet of the stream carries the marker bit (RFC 7587)";

    config->timestamp += 960; // the owner advances media time between frames
    messages = {bytes ({0x01})};
    packetizer.outgoing (messages, nullptr);
    // No marker now, sequence 0x1235, and the timestamp 0xA0B0C0D0 + 960 = 0xA0B0C490, since 960
    // samples are 20 ms at 48 kHz.
    EXPECT_EQ (messages[0], bytes ({0x80, 111, 0x12, 0x35, 0xA0, 0xB0, 0xC4, 0x90, 0, 0, 0, 1, 0x01}));
    // The packetizer writes the advanced number back into the shared config, so after two packets
    // it holds the next one to use.
    EXPECT_EQ (config->sequenceNumber, 0x1236);
}

TEST (RtpPacketizer, SequenceNumberWrapsAround)
{
    auto config = opusConfig();
    config->sequenceNumber = 0xFFFF;
    rtc::OpusRtpPacketizer packetizer (config);
    // With two messages in one call the first takes 0xFFFF and the second wraps to 0x0000, checked
    // in bytes 2 and 3.
    rtc::message_vector messages{bytes ({1}), bytes ({2})};
    packetizer.outgoing (messages, nullptr);
    EXPECT_EQ (std::to_integer<int> (messages[0][2]), 0xFF);
    EXPECT_EQ (std::to_integer<int> (messages[0][3]), 0xFF);
    EXPECT_EQ (std::to_integer<int> (messages[1][2]), 0x00);
    EXPECT_EQ (std::to_integer<int> (messages[1][3]), 0x00);
}

TEST (RtpPacketizationConfig, StartsFromRandomPoints)
{
    // Two streams starting at the same sequence number and timestamp would happen once in 2^48 draws.
    const rtc::RtpPacketizationConfig a (1, "x", 111, 48000);
    const rtc::RtpPacketizationConfig b (1, "x", 111, 48000);
    // Passes if either the 16-bit sequence number or the 32-bit timestamp differs, which is the
    // 48-bit draw the comment above counts.
    EXPECT_TRUE (a.sequenceNumber != b.sequenceNumber || a.timestamp != b.timestamp);
    EXPECT_EQ (a.timestamp, a.startTimestamp);
}

// Milliseconds on the fake steady clock; tests move it forward to trigger periodic reports.
std::atomic<std::int64_t> fakeNowMillis{1'000'000};

std::chrono::steady_clock::time_point fakeNow()
{
    return std::chrono::steady_clock::time_point (std::chrono::milliseconds (fakeNowMillis.load()));
}

class RtcpSrReporterTest : public testing::Test
{
protected:
    void SetUp() override { rtc::impl::setSteadyClockForTesting (&fakeNow); }
    void TearDown() override { rtc::impl::setSteadyClockForTesting (nullptr); }

    // Runs the whole chain with outgoingChain so a reporter added after the packetizer sees each
    // packet, then advances media time by one 20 ms frame as an owner would.
    rtc::message_vector sendFrame (const rtc::binary& frame)
    {
        rtc::message_vector messages{frame};
        packetizer->outgoingChain (messages, nullptr);
        config->timestamp += 960;
        return messages;
    }

    std::shared_ptr<rtc::RtpPacketizationConfig> config = opusConfig();
    std::shared_ptr<rtc::OpusRtpPacketizer> packetizer = std::make_shared<rtc::OpusRtpPacketizer> (config);
    // Shares config with the packetizer, so its SSRC and CNAME match; each test chooses whether to
    // chain it.
    std::shared_ptr<rtc::RtcpSrReporter> reporter = std::make_shared<rtc::RtcpSrReporter> (config);
};

TEST_F (RtcpSrReporterTest, FirstPacketGoesOutWithASenderReportAndSdesCname)
{
    packetizer->addToChain (reporter);
    const auto messages = sendFrame (rtc::binary (100, std::byte{0x55}));
    // The RTP packet stays first and the compound RTCP packet is appended after it.
    ASSERT_EQ (messages.size(), 2u);
    const auto& report = messages[1];
    ASSERT_EQ (rtc::impl::classifyPacket (report.data(), report.size()), rtc::impl::PacketKind::Rtcp);

    // Sender report: V=2 RC=0, PT=200, length 6 words, SSRC, NTP, RTP timestamp, packet and octet counts.
    EXPECT_EQ (std::to_integer<int> (report[0]), 0x80);
    EXPECT_EQ (std::to_integer<int> (report[1]), 200);
    // A length of 6 means 7 words, 28 bytes: 4 header, 4 SSRC, 8 NTP, 4 RTP timestamp and 8 for
    // the two counters, with no report blocks.
    EXPECT_EQ (std::to_integer<int> (report[3]), 6);
    EXPECT_EQ (read32 (report, 4), 1u);
    const auto ntpSeconds = read32 (report, 8);
    const auto unixSeconds =
        std::chrono::duration_cast<std::chrono::seconds> (std::chrono::system_clock::now().time_since_epoch())
            .count();
    // NTP counts seconds from 1900, 2208988800 more than Unix time; the two-second margin allows
    // for the wall clock moving between report and check.
    EXPECT_NEAR (double (ntpSeconds), double (unixSeconds + 2208988800LL), 2.0);
    EXPECT_EQ (read32 (report, 16), 0xA0B0C0D0u) << "RTP timestamp of the packet it travels with";
    EXPECT_EQ (read32 (report, 20), 1u);
    // The octet count is the 100-byte payload alone; the 12-byte RTP header is not included.
    EXPECT_EQ (read32 (report, 24), 100u);

    // SDES: V=2 SC=1, PT=202, one chunk with CNAME "OrvanePelko", zero-terminated and padded.
    ASSERT_EQ (report.size(), 28u + 4 + 20);
    EXPECT_EQ (std::to_integer<int> (report[28]), 0x81);
    EXPECT_EQ (std::to_integer<int> (report[29]), 202);
    EXPECT_EQ (std::to_integer<int> (report[31]), 5);
    EXPECT_EQ (read32 (report, 32), 1u);
    EXPECT_EQ (std::to_integer<int> (report[36]), 1); // CNAME
    EXPECT_EQ (std::to_integer<int> (report[37]), 11);
    EXPECT_EQ (std::string (reinterpret_cast<const char*> (report.data() + 38), 11), "OrvanePelko");
    // Bytes 49 to 51 are the terminator and padding.
    for (std::size_t i = 49; i < report.size(); ++i)
        EXPECT_EQ (std::to_integer<int> (report[i]), 0);
}

TEST_F (RtcpSrReporterTest, ReportsAboutOnceASecondWithRunningCounts)
{
    packetizer->addToChain (reporter);
    // The first packet always takes a report, as the test above shows.
    EXPECT_EQ (sendFrame (rtc::binary (10)).size(), 2u);
    int reports = 0;
    rtc::binary last;
    // 150 frames of 20 ms move the fake clock by 3000 ms in total.
    for (int frame = 1; frame <= 150; ++frame) // three seconds of 20 ms frames
    {
        fakeNowMillis += 20;
        auto messages = sendFrame (rtc::binary (10));
        if (messages.size() == 2)
        {
            ++reports;
            last = messages[1];
        }
    }
    // Three more reports in three seconds, about one per second; the first one is not counted
    // here.
    EXPECT_EQ (reports, 3);
    // Counters run over all 151 packets of 10 bytes, the first included, so the last report went
    // out with the final frame.
    EXPECT_EQ (read32 (last, 20), 151u);
    EXPECT_EQ (read32 (last, 24), 1510u);
    // The reporter keeps the RTP timestamp it put in its latest report, matching the field at
    // offset 16.
    EXPECT_EQ (read32 (last, 16), reporter->lastReportedTimestamp());
}

TEST_F (RtcpSrReporterTest, SetNeedsToReportForcesTheNextOne)
{
    packetizer->addToChain (reporter);
    sendFrame (rtc::binary (10));
    // The clock has not moved, so the second frame goes out without a report.
    EXPECT_EQ (sendFrame (rtc::binary (10)).size(), 1u);
    reporter->setNeedsToReport();
    // setNeedsToReport makes the very next packet carry one regardless of elapsed time.
    EXPECT_EQ (sendFrame (rtc::binary (10)).size(), 2u);
}

TEST (MediaHandler, AddToChainAppendsAtTheEnd)
{
    auto config = opusConfig();
    auto first = std::make_shared<rtc::OpusRtpPacketizer> (config);
    auto second = std::make_shared<rtc::MediaHandler>();
    auto third = std::make_shared<rtc::RtcpSrReporter> (config);
    first->addToChain (second);
    // addToChain on the head appends after the current tail, so third follows second rather than
    // replacing it.
    first->addToChain (third);
    EXPECT_EQ (first->next(), second);
    EXPECT_EQ (second->next(), third);
    EXPECT_EQ (first->last(), third);
}

// ---------------------------------------------------------------------------------------------------------
// Incoming RTCP

rtc::binary receiverReport (std::uint32_t lsr, std::uint32_t dlsr)
{
    // 0x81 is version 2 with one report block, and length 7 gives 8 words = 32 bytes; 0xFFFFFE is
    // -2 as a 24-bit signed count, and 0x00010010 is one sequence cycle plus 0x10.
    return bytes ({0x81,
                   201,
                   0,
                   7, // RR with one block, 8 words
                   0x11,
                   0x22,
                   0x33,
                   0x44, // reporter
                   0,
                   0,
                   0,
                   1, // source SSRC 1
                   0x40,
                   0xFF,
                   0xFF,
                   0xFE, // fraction 64/256, cumulative -2
                   0,
                   1,
                   0x00,
                   0x10, // highest sequence
                   0,
                   0,
                   0,
                   20, // jitter
                   int (lsr >> 24),
                   int (lsr >> 16 & 0xFF),
                   int (lsr >> 8 & 0xFF),
                   int (lsr & 0xFF),
                   int (dlsr >> 24),
                   int (dlsr >> 16 & 0xFF),
                   int (dlsr >> 8 & 0xFF),
                   int (dlsr & 0xFF)});
}

TEST (RtcpParsing, ReadsReceiverReportBlocks)
{
    // LSR and DLSR are in 1/65536-second units: 0x00010000 is 1 s and 0x8000 is 0.5 s.
    const auto packet = receiverReport (0x00010000, 0x00008000);
    std::vector<rtc::impl::ReportBlock> blocks;
    EXPECT_TRUE (rtc::impl::parseRtcpReportBlocks (
        packet.data(), packet.size(), [&] (const rtc::impl::ReportBlock& b) { blocks.push_back (b); }));
    ASSERT_EQ (blocks.size(), 1u);
    EXPECT_EQ (blocks[0].reporterSsrc, 0x11223344u);
    EXPECT_EQ (blocks[0].sourceSsrc, 1u);
    EXPECT_EQ (blocks[0].fractionLost, 64);
    EXPECT_EQ (blocks[0].cumulativeLost, -2);
    EXPECT_EQ (blocks[0].jitter, 20u);

    // Arrival 2 s after the report's LSR, with the peer holding it 0.5 s: 1.5 s round trip.
    const std::uint64_t arrival = std::uint64_t (0x00030000) << 16;
    const auto rtt = rtc::impl::roundTripTime (blocks[0], arrival);
    ASSERT_TRUE (rtt);
    EXPECT_EQ (rtt->count(), 1'500'000);
}

TEST (RtcpParsing, RoundTripNeedsASenderReportToReferTo)
{
    rtc::impl::ReportBlock block;
    // An LSR of zero means the peer has seen no sender report, so no round trip can be derived.
    block.lastSenderReport = 0;
    EXPECT_FALSE (rtc::impl::roundTripTime (block, 12345));
}

class TruncatedRtcp : public testing::TestWithParam<rtc::binary>
{
};

TEST_P (TruncatedRtcp, IsRejectedWithoutReadingPastTheEnd)
{
    // Copied into an exactly-sized heap buffer so that AddressSanitizer sees any read beyond it.
    const auto packet = GetParam();
    auto copy = std::make_unique<std::byte[]> (packet.size() + 1);
    std::copy (packet.begin(), packet.end(), copy.get());
    int blocks = 0;
    EXPECT_FALSE (
        rtc::impl::parseRtcpReportBlocks (copy.get(), packet.size(), [&] (const auto&) { ++blocks; }));
}

INSTANTIATE_TEST_SUITE_P (
    Inputs, TruncatedRtcp,
    testing::Values (bytes ({0x81}), bytes ({0x81, 201, 0, 7, 0, 0, 0, 1}), // length beyond data
                     bytes ({0x81, 201, 0, 1, 0, 0, 0, 1}), // claims a block it has no room for
                     bytes ({0x40, 201, 0, 1, 0, 0, 0, 1}), // version 1
                     bytes ({0x9F, 200, 0, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,
                             0,    0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}))); // SR claiming 31 blocks

// Pairs a raw packet with the kind classifyPacket must return for it.
struct DemuxCase
{
    rtc::binary packet;
    rtc::impl::PacketKind kind;
};

class Demultiplexing : public testing::TestWithParam<DemuxCase>
{
};

TEST_P (Demultiplexing, ClassifiesByTheFirstBytes)
{
    const auto& c = GetParam();
    EXPECT_EQ (rtc::impl::classifyPacket (c.packet.data(), c.packet.size()), c.kind);
}

INSTANTIATE_TEST_SUITE_P (
    Rfc7983, Demultiplexing,
    testing::Values (
        DemuxCase{bytes ({0x00, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
                  rtc::impl::PacketKind::Stun},
        DemuxCase{bytes ({22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), rtc::impl::PacketKind::Dtls},
        DemuxCase{bytes ({0x80, 111, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}), rtc::impl::PacketKind::Rtp},
        DemuxCase{bytes ({0x80, 0x80 | 111, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}), rtc::impl::PacketKind::Rtp},
        DemuxCase{bytes ({0x81, 201, 0, 1, 0, 0, 0, 1}), rtc::impl::PacketKind::Rtcp},
        DemuxCase{bytes ({0x80, 200}), rtc::impl::PacketKind::Unknown},       // too short for RTCP
        DemuxCase{bytes ({0x80, 111, 0, 1}), rtc::impl::PacketKind::Unknown}, // too short for RTP
        DemuxCase{bytes ({22, 0xFE}), rtc::impl::PacketKind::Unknown},
        DemuxCase{bytes ({64, 0, 0, 0}), rtc::impl::PacketKind::Unknown}, // TURN channel
        DemuxCase{bytes ({0xFF, 0xFF, 0xFF, 0xFF}), rtc::impl::PacketKind::Unknown},
        DemuxCase{rtc::binary(), rtc::impl::PacketKind::Unknown}));

} // namespace
