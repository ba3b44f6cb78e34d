/*
 * Holds the per-stream RTP header state (SSRC, payload type, clock rate, next sequence number,
 * current timestamp) and converts between RTP timestamps and seconds. The sequence number and the
 * start timestamp are drawn at random on construction. timestamp begins equal to startTimestamp,
 * which timestampToSeconds measures from.
 */
#include "rtc/rtppacketizationconfig.hpp"

#include <cmath>
#include <random>

namespace rtc
{

RtpPacketizationConfig::RtpPacketizationConfig (SSRC ssrc_, std::string cname_, std::uint8_t payloadType_,
                                                std::uint32_t clockRate_, std::uint8_t videoOrientationId_)
    : ssrc (ssrc_), cname (std::move (cname_)), payloadType (payloadType_), clockRate (clockRate_),
      videoOrientationId (videoOrientationId_)
{
    // Random starting points make known-plaintext attacks on the encryption harder (RFC 3550 section 5.1).
    std::random_device device;
    // One seed from random_device; both starting values come from the same generator, so they
    // differ from each other.
    std::mt19937 generator (device());
    sequenceNumber = static_cast<std::uint16_t> (generator());
    timestamp = startTimestamp = static_cast<std::uint32_t> (generator());
}

double RtpPacketizationConfig::getSecondsFromTimestamp (std::uint32_t timestamp_, std::uint32_t clockRate_)
{
    // A clock rate of zero yields 0 seconds instead of a division by zero.
    return clockRate_ == 0 ? 0.0 : static_cast<double> (timestamp_) / static_cast<double> (clockRate_);
}

std::uint32_t RtpPacketizationConfig::getTimestampFromSeconds (double seconds, std::uint32_t clockRate_)
{
    // Rounds to the nearest tick and keeps the low 32 bits. For example, 1.5 s at 48000 Hz gives
    // llround(72000.0) = 72000.
    return static_cast<std::uint32_t> (static_cast<std::uint64_t> (std::llround (seconds * clockRate_)));
}

double RtpPacketizationConfig::timestampToSeconds (std::uint32_t timestamp_) const
{
    // Unsigned subtraction wraps, so a timestamp that has rolled past 2^32 still gives the elapsed
    // time. For example, start 4294967000 and timestamp 704 differ by 1000 ticks, about 0.0208 s
    // at 48000 Hz.
    return getSecondsFromTimestamp (timestamp_ - startTimestamp, clockRate);
}

std::uint32_t RtpPacketizationConfig::secondsToTimestamp (double seconds) const
{
    return getTimestampFromSeconds (seconds, clockRate);
}

} // namespace rtc
