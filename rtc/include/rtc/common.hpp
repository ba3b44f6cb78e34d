#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rtc
{

using std::byte;

/** A buffer of raw bytes: an encoded frame, an RTP or an RTCP packet. */
using binary = std::vector<byte>;

/** An RTP synchronisation source identifier. */
using SSRC = std::uint32_t;

namespace impl
{
class PeerConnection;
class Track;
} // namespace impl

} // namespace rtc
