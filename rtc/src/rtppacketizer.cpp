/*
 * Turns each outgoing payload into an RTP packet by prefixing a 12-byte fixed header built from
 * the shared RtpPacketizationConfig. Each packet advances that config's sequence number. The
 * timestamp is written as it stands and is never advanced here, so whoever owns the config must
 * move it forward between frames.
 */
#include "rtc/rtppacketizer.hpp"

#include <cstring>
#include <stdexcept>

namespace rtc
{

RtpPacketizer::RtpPacketizer (std::shared_ptr<RtpPacketizationConfig> config) : rtpConfig (std::move (config))
{
    // packetize dereferences the config without checking, so a null one is refused here.
    if (! rtpConfig)
        throw std::invalid_argument ("RtpPacketizer needs a configuration");
}

binary RtpPacketizer::packetize (const binary& payload, bool marker)
{
    auto& config = *rtpConfig;
    binary packet (RtpHeaderSize + payload.size());
    auto* p = reinterpret_cast<std::uint8_t*> (packet.data());
    p[0] = 0x80; // V=2, no padding, no extension, no CSRC
    // The marker bit is the top bit of byte 1; the payload type is masked to its 7 bits, so a
    // value above 127 loses its high bit.
    p[1] = static_cast<std::uint8_t> ((marker ? 0x80 : 0x00) | (config.payloadType & 0x7F));
    p[2] = static_cast<std::uint8_t> (config.sequenceNumber >> 8);
    p[3] = static_cast<std::uint8_t> (config.sequenceNumber);
    p[4] = static_cast<std::uint8_t> (config.timestamp >> 24);
    p[5] = static_cast<std::uint8_t> (config.timestamp >> 16);
    p[6] = static_cast<std::uint8_t> (config.timestamp >> 8);
    p[7] = static_cast<std::uint8_t> (config.timestamp);
    p[8] = static_cast<std::uint8_t> (config.ssrc >> 24);
    p[9] = static_cast<std::uint8_t> (config.ssrc >> 16);
    p[10] = static_cast<std::uint8_t> (config.ssrc >> 8);
    p[11] = static_cast<std::uint8_t> (config.ssrc);
    if (! payload.empty())
        std::memcpy (packet.data() + RtpHeaderSize, payload.data(), payload.size());
    // Incremented only after the header is written, so the packet carries the value the config
    // held before this call.
    ++config.sequenceNumber;
    return packet;
}

void RtpPacketizer::outgoing (message_vector& messages, const message_callback&)
{
    for (auto& message : messages)
    {
        // Only the first message ever packetized by this instance gets the marker bit;
        // mFirstPacket stays false afterwards, across later calls too.
        message = packetize (message, mFirstPacket);
        mFirstPacket = false;
    }
}

} // namespace rtc
