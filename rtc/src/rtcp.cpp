/*
 * Builds and parses the RTCP pieces the connection needs: a compound sender report carrying a
 * CNAME, the report blocks of incoming SR and RR packets, and the round-trip time those blocks
 * imply. The middle 32 bits of the NTP stamp that toNtp puts into a sender report come back from
 * the peer as LSR, and roundTripTime subtracts them from the arrival time. All multi-byte fields
 * are big-endian.
 */
#include "rtcp.hpp"

namespace rtc::impl
{
namespace
{

constexpr std::uint8_t SenderReportType = 200;
constexpr std::uint8_t ReceiverReportType = 201;
constexpr std::uint8_t SourceDescriptionType = 202;
constexpr std::uint8_t CnameItem = 1;

void put8 (binary& out, std::uint8_t value)
{
    out.push_back (static_cast<std::byte> (value));
}

void put16 (binary& out, std::uint16_t value)
{
    put8 (out, static_cast<std::uint8_t> (value >> 8));
    put8 (out, static_cast<std::uint8_t> (value));
}

void put32 (binary& out, std::uint32_t value)
{
    put16 (out, static_cast<std::uint16_t> (value >> 16));
    put16 (out, static_cast<std::uint16_t> (value));
}

std::uint32_t read32 (const std::byte* p)
{
    return (std::to_integer<std::uint32_t> (p[0]) << 24) | (std::to_integer<std::uint32_t> (p[1]) << 16) |
           (std::to_integer<std::uint32_t> (p[2]) << 8) | std::to_integer<std::uint32_t> (p[3]);
}

} // namespace

// Splits nanoseconds since 1970 into whole seconds and a 32-bit binary fraction, then shifts the
// seconds to the 1900 epoch; 500,000,000 ns gives fraction 0x80000000.
std::uint64_t toNtp (std::chrono::system_clock::time_point time)
{
    constexpr std::uint64_t secondsFrom1900To1970 = 2'208'988'800ull;
    const auto sinceEpoch =
        std::chrono::duration_cast<std::chrono::nanoseconds> (time.time_since_epoch()).count();
    const auto seconds = static_cast<std::uint64_t> (sinceEpoch / 1'000'000'000);
    const auto nanos = static_cast<std::uint64_t> (sinceEpoch % 1'000'000'000);
    const auto fraction = (nanos << 32) / 1'000'000'000ull;
    return ((seconds + secondsFrom1900To1970) << 32) | fraction;
}

binary makeSenderReport (const SenderReportInfo& info, const std::string& cname)
{
    binary out;
    const auto cnameLength = std::min<std::size_t> (cname.size(), 255);
    // SDES chunk: SSRC, item type, item length, text, then at least one zero byte to end the item list,
    // padded to a 32-bit boundary.
    const std::size_t chunkLength = (4 + 2 + cnameLength + 1 + 3) / 4 * 4;
    // For a 10-byte CNAME the chunk is 4 + 2 + 10 + 1 = 17 bytes rounded up to 20, and the whole
    // packet is 28 + 4 + 20 = 52 bytes.
    out.reserve (28 + 4 + chunkLength);

    put8 (out, 0x80); // V=2, P=0, RC=0
    put8 (out, SenderReportType);
    put16 (out, 6); // length in 32-bit words minus one
    put32 (out, info.ssrc);
    put32 (out, static_cast<std::uint32_t> (info.ntpTimestamp >> 32));
    put32 (out, static_cast<std::uint32_t> (info.ntpTimestamp));
    put32 (out, info.rtpTimestamp);
    put32 (out, info.packetCount);
    put32 (out, info.octetCount);

    put8 (out, 0x81); // V=2, P=0, SC=1
    put8 (out, SourceDescriptionType);
    // The SDES length is its 4-byte header plus the chunk in words, minus one, which equals
    // chunkLength / 4; a 20-byte chunk gives 5.
    put16 (out, static_cast<std::uint16_t> (chunkLength / 4));
    put32 (out, info.ssrc);
    put8 (out, CnameItem);
    put8 (out, static_cast<std::uint8_t> (cnameLength));
    for (std::size_t i = 0; i < cnameLength; ++i)
        put8 (out, static_cast<std::uint8_t> (cname[i]));
    out.resize (28 + 4 + chunkLength); // the terminating zero byte and the padding
    return out;
}

bool parseRtcpReportBlocks (const std::byte* data, std::size_t size,
                            const std::function<void (const ReportBlock&)>& onBlock)
{
    std::size_t offset = 0;
    // Each step consumes one packet of (length field + 1) words, so a field of 6 covers a 28-byte
    // sender report; other packet types are stepped over unread, and an empty buffer returns true.
    while (offset < size)
    {
        if (size - offset < 4)
            return false;
        const auto* header = data + offset;
        const auto first = std::to_integer<std::uint8_t> (header[0]);
        if ((first >> 6) != 2)
            return false;
        const auto count = first & 0x1F;
        const auto type = std::to_integer<std::uint8_t> (header[1]);
        const std::size_t length =
            ((std::to_integer<std::size_t> (header[2]) << 8) | std::to_integer<std::size_t> (header[3])) * 4 +
            4;
        if (length > size - offset)
            return false;

        if (type == SenderReportType || type == ReceiverReportType)
        {
            // Blocks follow the header and reporter SSRC, plus 20 bytes of sender info in an SR;
            // all count blocks of 24 bytes must fit the declared length.
            const std::size_t blocksOffset = type == SenderReportType ? 28 : 8;
            if (length < blocksOffset || (length - blocksOffset) / 24 < static_cast<std::size_t> (count))
                return false;
            const auto reporter = read32 (header + 4);
            for (int i = 0; i < count; ++i)
            {
                const auto* block = header + blocksOffset + static_cast<std::size_t> (i) * 24;
                ReportBlock report;
                report.reporterSsrc = reporter;
                report.sourceSsrc = read32 (block);
                const auto lost = read32 (block + 4);
                // The top byte is the fraction lost; the lower 24 bits are sign-extended by
                // flipping and subtracting bit 23, so 0xFFFFFF gives -1 and 0x000005 gives 5.
                report.fractionLost = static_cast<std::uint8_t> (lost >> 24);
                // 24-bit signed cumulative loss
                report.cumulativeLost =
                    static_cast<std::int32_t> ((lost & 0x00FFFFFF) ^ 0x00800000) - 0x00800000;
                report.highestSequence = read32 (block + 8);
                report.jitter = read32 (block + 12);
                report.lastSenderReport = read32 (block + 16);
                report.delaySinceLastSenderReport = read32 (block + 20);
                onBlock (report);
            }
        }
        offset += length;
    }
    return true;
}

std::optional<std::chrono::microseconds> roundTripTime (const ReportBlock& block, std::uint64_t arrivalNtp)
{
    // A zero LSR means no sender report has reached the reporter yet, so there is nothing to
    // measure from.
    if (block.lastSenderReport == 0)
        return std::nullopt;
    const std::uint32_t arrival = ntpMiddle (arrivalNtp);
    // All three values are in 1/65536 s and the subtraction wraps modulo 2^32. Arrival 0x00030000,
    // LSR 0x00010000 and DLSR 0x00008000 give 0x18000, which is 1,500,000 microseconds.
    const std::uint32_t rtt = arrival - block.lastSenderReport - block.delaySinceLastSenderReport;
    if (rtt > 0x7FFFFFFF) // the peer's clock arithmetic went backwards
        return std::nullopt;
    return std::chrono::microseconds (static_cast<std::int64_t> (rtt) * 1'000'000 / 65536);
}

} // namespace rtc::impl
