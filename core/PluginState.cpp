#include "core/PluginState.h"

#include <algorithm>
#include <cmath>

std::unique_ptr<juce::XmlElement> PluginState::toXml() const
{
    auto element = std::make_unique<juce::XmlElement> (tagName);
    element->setAttribute ("streaming", streaming ? 1 : 0);
    element->setAttribute ("encoderBitrate", encoderBitrate);
    element->setAttribute ("jitterBufferMs", jitterBufferMs);
    element->setAttribute ("reconnectBeep", reconnectBeep ? 1 : 0);
    element->setAttribute ("streamingGainDb", streamingGainDb);
    element->setAttribute ("stateTimestamp", juce::String (stateTimestamp));
    element->setAttribute ("studioId", studioId);
    return element;
}

std::optional<PluginState> PluginState::fromXml (const juce::XmlElement* element)
{
    if (element == nullptr || ! element->hasTagName (tagName))
        return std::nullopt;

    PluginState state;
    state.streaming = element->getIntAttribute ("streaming", 0) != 0;
    state.encoderBitrate = element->getIntAttribute ("encoderBitrate", 256000);
    state.jitterBufferMs = element->getIntAttribute ("jitterBufferMs", 0);
    state.reconnectBeep = element->getIntAttribute ("reconnectBeep", 0) != 0;
    // A gain that is not a number would silence the stream for good; it falls back to unity instead.
    const auto gain = element->getDoubleAttribute ("streamingGainDb", 0.0);
    state.streamingGainDb = std::isfinite (gain) ? std::clamp (gain, -60.0, 12.0) : 0.0;
    state.stateTimestamp = element->getStringAttribute ("stateTimestamp", "0").getLargeIntValue();
    state.studioId = element->getStringAttribute ("studioId");
    return state;
}

bool PluginState::indicatesMove (std::int64_t nowMillis) const
{
    return streaming && stateTimestamp > 0 &&
           static_cast<std::uint64_t> (nowMillis) - static_cast<std::uint64_t> (stateTimestamp) <= 2999u;
}
