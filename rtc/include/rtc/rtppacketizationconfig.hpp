#pragma once

#include "common.hpp"

namespace rtc
{

/** The RTP stream state a packetizer stamps into every packet (RFC 3550 section 5.1). The owner advances
    `timestamp` as media time passes; the packetizer reads it at the moment of sending and advances
    `sequenceNumber` by one per packet. Both start from random values. */
class RtpPacketizationConfig
{
public:
    RtpPacketizationConfig (SSRC ssrc, std::string cname, std::uint8_t payloadType, std::uint32_t clockRate,
                            std::uint8_t videoOrientationId = 0);

    SSRC ssrc;
    std::string cname;
    std::uint8_t payloadType;
    std::uint32_t clockRate;         ///< Hz
    std::uint8_t videoOrientationId; ///< RTP header extension id for video orientation; 0 for none

    /** Sequence number of the next packet. */
    std::uint16_t sequenceNumber;

    /** RTP timestamp of the next packet, in units of the clock rate; wraps at 2^32. */
    std::uint32_t timestamp;

    /** The first timestamp of the stream. */
    std::uint32_t startTimestamp;

    static double getSecondsFromTimestamp (std::uint32_t timestamp, std::uint32_t clockRate);
    static std::uint32_t getTimestampFromSeconds (double seconds, std::uint32_t clockRate);

    double timestampToSeconds (std::uint32_t timestamp) const;
    std::uint32_t secondsToTimestamp (double seconds) const;
};

} // namespace rtc
