// Feeds arbitrary bytes to the reader of the state blob hosts hand back from their projects. Whatever the
// bytes, reading must not crash, and a state that was read must survive being written and read again
// unchanged (so a damaged project cannot turn into a different one on the next save).

#include "core/PluginState.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{
bool sameState (const PluginState& a, const PluginState& b)
{
    return a.streaming == b.streaming && a.encoderBitrate == b.encoderBitrate &&
           a.jitterBufferMs == b.jitterBufferMs && a.reconnectBeep == b.reconnectBeep &&
           std::abs (a.streamingGainDb - b.streamingGainDb) < 1e-9 && a.stateTimestamp == b.stateTimestamp &&
           a.studioId == b.studioId;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size > (1u << 20))
        return 0;

    // The raw bytes as a blob, and the same bytes as the XML text inside a well-formed wrapper, so that the
    // fuzzer reaches the attribute parsing without having to discover the header first.
    std::vector<char> wrapped (size + 8);
    const juce::uint32 magic = juce::ByteOrder::swapIfBigEndian (juce::uint32 (0x21324356));
    const auto length = juce::ByteOrder::swapIfBigEndian (static_cast<juce::uint32> (size));
    std::memcpy (wrapped.data(), &magic, 4);
    std::memcpy (wrapped.data() + 4, &length, 4);
    if (size > 0)
        std::memcpy (wrapped.data() + 8, data, size);

    for (const auto& [bytes, count] : {std::pair<const void*, std::size_t> (data, size),
                                       std::pair<const void*, std::size_t> (wrapped.data(), wrapped.size())})
    {
        const auto state = PluginState::fromBlob (bytes, static_cast<int> (count));
        if (! state)
            continue;

        if (! (state->streamingGainDb >= -60.0 && state->streamingGainDb <= 12.0))
            std::abort();

        const auto again = PluginState::fromXml (state->toXml().get());
        if (! again || ! sameState (*state, *again))
            std::abort();

        // Move detection with any clock reading.
        for (const std::int64_t now :
             {std::int64_t (0), std::int64_t (1'700'000'000'000), state->stateTimestamp,
              std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()})
        {
            const bool moved = state->indicatesMove (now);
            const auto age = state->ageMillis (now);
            if (moved && ! (age >= 0 && age <= 2999))
                std::abort();
        }
    }
    return 0;
}
