#pragma once

#include "rtc/common.hpp"

#include <chrono>

namespace rtc::impl
{

/** A 64-bit NTP timestamp (RFC 5905): seconds since 1900 in the upper half, fraction in the lower. */
std::uint64_t toNtp (std::chrono::system_clock::time_point time);

/** The middle 32 bits of an NTP timestamp, as RTCP's LSR field and round-trip arithmetic use them. */
inline std::uint32_t ntpMiddle (std::uint64_t ntp)
{
    return static_cast<std::uint32_t> (ntp >> 16);
}

struct SenderReportInfo
{
    SSRC ssrc = 0;
    std::uint64_t ntpTimestamp = 0;
    std::uint32_t rtpTimestamp = 0;
    std::uint32_t packetCount = 0;
    std::uint32_t octetCount = 0;
};

/** An RTCP compound packet: a sender report without report blocks followed by an SDES packet with the
    CNAME item (RFC 3550 sections 6.4.1 and 6.5). */
binary makeSenderReport (const SenderReportInfo& info, const std::string& cname);

/** One report block of a receiver or sender report (RFC 3550 section 6.4.1). */
struct ReportBlock
{
    SSRC reporterSsrc = 0; ///< who sent the report
    SSRC sourceSsrc = 0;   ///< whose stream it describes
    std::uint8_t fractionLost = 0;
    std::int32_t cumulativeLost = 0;
    std::uint32_t highestSequence = 0;
    std::uint32_t jitter = 0;
    std::uint32_t lastSenderReport = 0;
    std::uint32_t delaySinceLastSenderReport = 0;
};

/** Walks an RTCP compound packet and reports each report block of its SR and RR packets. Returns false (and
    stops) at the first packet whose header or length does not fit the buffer; packets before it have
    been reported. Never reads outside [data, data + size). */
bool parseRtcpReportBlocks (const std::byte* data, std::size_t size,
                            const std::function<void (const ReportBlock&)>& onBlock);

/** Round-trip time from a report block received at `arrivalNtp` (RFC 3550 section 6.4.1), when the block
    refers to a sender report. */
std::optional<std::chrono::microseconds> roundTripTime (const ReportBlock& block, std::uint64_t arrivalNtp);

} // namespace rtc::impl
