#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

/** Stereo audio for the headless host: a WAV file played in a loop (resampled to the host's rate when it
    differs) or the demo signal, 440 Hz on the left and 880 Hz on the right. Optional short clicks mark
    known instants for latency measurements. */
class SignalSource
{
public:
    /** The demo signal. */
    explicit SignalSource (double sampleRate);

    /** A WAV file; returns null and fills error when it cannot be read. */
    static std::unique_ptr<SignalSource> fromWav (const juce::File& file, double sampleRate,
                                                  juce::String& error);

    /** Adds a 3 ms click (a 2 kHz burst) every intervalMs; onClick receives the sample position of each
        click's start. */
    void enableClicks (int intervalMs, std::function<void (juce::int64 samplePosition)> onClick);

    /** Fills the next block. */
    void render (juce::AudioBuffer<float>& block);

private:
    SignalSource (double sampleRate, juce::AudioBuffer<float> loop);

    double sampleRate;
    juce::AudioBuffer<float> loop; // empty: demo signal
    juce::int64 position = 0;
    int clickInterval = 0;
    std::function<void (juce::int64)> onClick;
};
