#pragma once

#include <cstddef>

namespace rtc::impl
{

/** What a datagram that arrived on the ICE flow carries, decided from its first bytes (RFC 7983 section 7,
    RFC 5761 section 4 for RTP against RTCP). */
enum class PacketKind
{
    Stun,
    Dtls,
    Rtp,
    Rtcp,
    Unknown
};

PacketKind classifyPacket (const std::byte* data, std::size_t size);

} // namespace rtc::impl
