/*
 * Counts outgoing RTP packets and payload octets and appends an RTCP sender report to a batch,
 * either when setNeedsToReport has asked for one or once ReportInterval has passed on the steady
 * clock. Each report pairs the current wall-clock time with the RTP timestamp of the last RTP
 * packet in the same batch.
 */
#include "rtc/rtcpsrreporter.hpp"

#include "clock.hpp"
#include "demux.hpp"
#include "rtcp.hpp"

#include <stdexcept>

namespace rtc
{
namespace
{

/** Payload bytes of an RTP packet: what follows the header, CSRCs and extension, minus padding. */
std::size_t rtpPayloadSize (const binary& packet)
{
    // The low four bits count 4-byte CSRCs, and an extension adds a 4-byte header plus its word
    // count; CC=0 with extension length 1 makes a 20-byte header. Sizes too small for header and
    // padding give 0.
    const auto first = std::to_integer<std::size_t> (packet[0]);
    std::size_t header = 12 + 4 * (first & 0x0F);
    if ((first & 0x10) != 0)
    {
        if (packet.size() < header + 4)
            return 0;
        header += 4 + 4 * ((std::to_integer<std::size_t> (packet[header + 2]) << 8) |
                           std::to_integer<std::size_t> (packet[header + 3]));
    }
    const std::size_t padding = (first & 0x20) != 0 ? std::to_integer<std::size_t> (packet.back()) : 0;
    return packet.size() >= header + padding ? packet.size() - header - padding : 0;
}

} // namespace

RtcpSrReporter::RtcpSrReporter (std::shared_ptr<RtpPacketizationConfig> config)
    : rtpConfig (std::move (config))
{
    // makeReport dereferences the configuration, so a null one is refused here.
    if (! rtpConfig)
        throw std::invalid_argument ("RtcpSrReporter needs a configuration");
}

void RtcpSrReporter::setNeedsToReport()
{
    mNeedsToReport = true;
}

void RtcpSrReporter::outgoing (message_vector& messages, const message_callback&)
{
    std::optional<std::uint32_t> lastRtpTimestamp;
    for (const auto& message : messages)
    {
        if (impl::classifyPacket (message.data(), message.size()) != impl::PacketKind::Rtp)
            continue;
        ++mPacketCount;
        mPayloadOctets += static_cast<std::uint32_t> (rtpPayloadSize (message));
        lastRtpTimestamp = (std::to_integer<std::uint32_t> (message[4]) << 24) |
                           (std::to_integer<std::uint32_t> (message[5]) << 16) |
                           (std::to_integer<std::uint32_t> (message[6]) << 8) |
                           std::to_integer<std::uint32_t> (message[7]);
    }
    // A batch without RTP sends no report, and a pending setNeedsToReport request stays set for
    // the next batch.
    if (! lastRtpTimestamp)
        return;

    const auto now = impl::steadyNow();
    if (! mNeedsToReport && now - mLastReport < ReportInterval)
        return;
    mNeedsToReport = false;
    mLastReport = now;
    // The report pairs the wall clock of this moment with the timestamp of the packet leaving with it, which
    // is the media time being sent now.
    mLastReportedTimestamp = *lastRtpTimestamp;
    // The report goes after the batch's media packets.
    messages.push_back (makeReport (*lastRtpTimestamp));
}

binary RtcpSrReporter::makeReport (std::uint32_t rtpTimestamp) const
{
    impl::SenderReportInfo info;
    info.ssrc = rtpConfig->ssrc;
    // The NTP stamp uses the wall clock, while the report interval is timed on the steady clock.
    info.ntpTimestamp = impl::toNtp (std::chrono::system_clock::now());
    info.rtpTimestamp = rtpTimestamp;
    info.packetCount = mPacketCount;
    info.octetCount = mPayloadOctets;
    return impl::makeSenderReport (info, rtpConfig->cname);
}

} // namespace rtc
