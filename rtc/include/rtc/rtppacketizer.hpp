#pragma once

#include "mediahandler.hpp"
#include "rtppacketizationconfig.hpp"

namespace rtc
{

/** Wraps every outgoing frame in one RTP packet (RFC 3550 section 5.1) stamped with the configuration's
    payload type, SSRC, current timestamp and next sequence number. Frames must fit one packet, as 20 ms
    Opus frames always do. */
class RtpPacketizer : public MediaHandler
{
public:
    static constexpr std::size_t RtpHeaderSize = 12;

    explicit RtpPacketizer (std::shared_ptr<RtpPacketizationConfig> rtpConfig);

    void outgoing (message_vector& messages, const message_callback& send) override;

    const std::shared_ptr<RtpPacketizationConfig> rtpConfig;

protected:
    /** Builds the packet for one frame; `marker` sets the RTP marker bit. */
    binary packetize (const binary& payload, bool marker);

private:
    bool mFirstPacket = true;
};

/** One RTP packet per audio frame (RFC 7587 for Opus: no payload header, marker on the first packet). */
template <unsigned DEFAULT_CLOCK_RATE> class AudioRtpPacketizer final : public RtpPacketizer
{
public:
    static constexpr std::uint32_t DefaultClockRate = DEFAULT_CLOCK_RATE;

    explicit AudioRtpPacketizer (std::shared_ptr<RtpPacketizationConfig> rtpConfig)
        : RtpPacketizer (std::move (rtpConfig))
    {
    }
};

using OpusRtpPacketizer = AudioRtpPacketizer<48000>;

} // namespace rtc
