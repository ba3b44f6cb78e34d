#pragma once

#include "mediahandler.hpp"
#include "rtppacketizationconfig.hpp"

#include <chrono>

namespace rtc
{

/** Follows the RTP packets leaving its chain and, about once a second, appends an RTCP compound packet: a
    sender report (RFC 3550 section 6.4.1) with the stream's packet and octet counts, followed by an SDES
    packet carrying the CNAME (section 6.5). Place it after the packetizer with addToChain. */
class RtcpSrReporter final : public MediaHandler
{
public:
    explicit RtcpSrReporter (std::shared_ptr<RtpPacketizationConfig> rtpConfig);

    void outgoing (message_vector& messages, const message_callback& send) override;

    /** Makes the next outgoing packet carry a report, whatever the time since the last one. */
    void setNeedsToReport();

    /** The RTP timestamp of the last report sent. */
    std::uint32_t lastReportedTimestamp() const { return mLastReportedTimestamp; }

    std::uint32_t packetCount() const { return mPacketCount; }
    std::uint32_t payloadOctets() const { return mPayloadOctets; }

    const std::shared_ptr<RtpPacketizationConfig> rtpConfig;

    static constexpr std::chrono::milliseconds ReportInterval{1000};

private:
    binary makeReport (std::uint32_t rtpTimestamp) const;

    std::uint32_t mPacketCount = 0;
    std::uint32_t mPayloadOctets = 0;
    std::uint32_t mLastReportedTimestamp = 0;
    bool mNeedsToReport = true;
    std::chrono::steady_clock::time_point mLastReport{};
};

} // namespace rtc
