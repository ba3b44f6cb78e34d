#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace webrtclog
{
/** A literal holding UTF-8 text (accents, dashes) as a String; JUCE reads plain literals as ASCII. */
inline juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}

/** UTF-8 bytes from the media transport, the network or a file as a String. */
inline juce::String fromStd (const std::string& text)
{
    return juce::String::fromUTF8 (text.data(), static_cast<int> (text.size()));
}
} // namespace webrtclog
