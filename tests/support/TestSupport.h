#pragma once

#include "core/Log.h"

#include <juce_core/juce_core.h>

#include <cmath>
#include <vector>

namespace testsupport
{
/** The diagnostic log's current content (the tests run with their own application-data folder). */
inline juce::String logText()
{
    return diagnosticlog::logFile().loadFileAsString();
}

/** Counts how often text appears in the log after the mark taken with logMark(). */
inline int logCountSince (juce::int64 mark, const juce::String& text)
{
    const auto all = logText();
    auto tail = all.substring (static_cast<int> (std::min<juce::int64> (mark, all.length())));
    int count = 0;
    for (auto index = tail.indexOf (text); index >= 0; index = tail.indexOf (index + 1, text))
        ++count;
    return count;
}

inline juce::int64 logMark()
{
    return logText().length();
}

/** Amplitude of one frequency in a signal (Goertzel), relative to a full-scale sine of amplitude 1. */
inline double toneAmplitude (const std::vector<float>& samples, double frequency, double sampleRate)
{
    const double omega = 2.0 * M_PI * frequency / sampleRate;
    const double coefficient = 2.0 * std::cos (omega);
    double s1 = 0.0, s2 = 0.0;
    for (auto x : samples)
    {
        const double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return 2.0 * std::sqrt (std::max (0.0, power)) / static_cast<double> (samples.size());
}

inline double rms (const std::vector<float>& samples)
{
    double sum = 0.0;
    for (auto x : samples)
        sum += static_cast<double> (x) * x;
    return samples.empty() ? 0.0 : std::sqrt (sum / static_cast<double> (samples.size()));
}
/** True when text has the shape given: in the shape, '9' stands for a decimal digit, 'f' for a lowercase
    hexadecimal digit, and every other character for itself. */
inline bool matchesShape (const juce::String& text, const juce::String& shape)
{
    if (text.length() != shape.length())
        return false;
    for (int i = 0; i < shape.length(); ++i)
    {
        const auto c = text[i];
        const bool fits = shape[i] == '9'   ? (c >= '0' && c <= '9')
                          : shape[i] == 'f' ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
                                            : c == shape[i];
        if (! fits)
            return false;
    }
    return true;
}
} // namespace testsupport
