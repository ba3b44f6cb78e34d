#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>

/** The settings a host stores in its project for one plug-in instance. */
struct PluginState
{
    bool streaming = false;
    int encoderBitrate = 256000;
    int jitterBufferMs = 0;
    bool reconnectBeep = false;
    double streamingGainDb = 0.0;
    std::int64_t stateTimestamp = 0;
    juce::String studioId;
    /** The studio's private key; empty in projects saved before there was one. */
    juce::String studioKey;

    static constexpr const char* tagName = "OrvanePelkoState";

    /** The element the host's blob wraps; attributes in a fixed order. */
    std::unique_ptr<juce::XmlElement> toXml() const;

    /** The state in an element, or nothing when the element is not this plug-in's. Missing attributes take
        their defaults; the gain is clamped to [-60, +12]. */
    static std::optional<PluginState> fromXml (const juce::XmlElement* element);

    /** The state in a blob as hosts hand it back: JUCE's binary XML wrapper (a little-endian magic number,
        the text's length, then the UTF-8 text). Nothing when the blob is not this plug-in's state. */
    static std::optional<PluginState> fromBlob (const void* data, int sizeInBytes);

    /** True when a state taken while streaming at most 2999 ms before now tells that the plug-in was just
        moved to another slot. A timestamp in the future never counts. */
    bool indicatesMove (std::int64_t nowMillis) const;

    /** now - stateTimestamp, as the move detection sees it (wrapping, never overflowing, for timestamps
        that a damaged project carries). */
    std::int64_t ageMillis (std::int64_t nowMillis) const
    {
        return static_cast<std::int64_t> (static_cast<std::uint64_t> (nowMillis) -
                                          static_cast<std::uint64_t> (stateTimestamp));
    }
};
