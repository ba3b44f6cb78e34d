#pragma once

#include <juce_core/juce_core.h>

/** A source literal holding UTF-8 text (the log's dashes and accents) as a String: JUCE reads a plain
    literal as ASCII, which would turn every non-ASCII byte into a separate character. */
inline juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}
