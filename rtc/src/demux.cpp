#include "demux.hpp"

#include <cstdint>

namespace rtc::impl
{

PacketKind classifyPacket (const std::byte* data, std::size_t size)
{
    if (! data || size == 0)
        return PacketKind::Unknown;
    const auto first = std::to_integer<std::uint8_t> (data[0]);
    if (first <= 3)
        return size >= 20 ? PacketKind::Stun : PacketKind::Unknown;
    if (first >= 20 && first <= 63)
        return size >= 13 ? PacketKind::Dtls : PacketKind::Unknown; // record header is 13 bytes
    if (first >= 128 && first <= 191)
    {
        if (size < 2)
            return PacketKind::Unknown;
        // RTCP packet types 192-223 occupy the byte where RTP has the marker bit and payload type.
        const auto second = std::to_integer<std::uint8_t> (data[1]);
        if (second >= 192 && second <= 223)
            return size >= 8 ? PacketKind::Rtcp : PacketKind::Unknown;
        return size >= 12 ? PacketKind::Rtp : PacketKind::Unknown;
    }
    return PacketKind::Unknown;
}

} // namespace rtc::impl
