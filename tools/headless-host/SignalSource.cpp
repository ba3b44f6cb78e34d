/*
 * Produces the headless host's stereo test signal one block at a time. The signal is either a WAV
 * file read fully into memory once, resampled to the host rate and played in a loop, or a 440 Hz
 * left / 880 Hz right sine pair computed from the running sample position. Optional periodic click
 * bursts replace the signal and report each burst's start sample through a callback. The only
 * state that advances is position, so blocks must be rendered one after another in order.
 */
#include "SignalSource.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>

namespace
{
constexpr float demoAmplitude = 0.25f;
// A click is a loud 2 kHz burst: it survives Opus (which keeps nothing above 20 kHz, so an alternating
// full-scale click would vanish) and starts well above the demo tones' peak of 0.25 within a few samples.
constexpr float clickAmplitude = 0.9f;
constexpr double clickHz = 2000.0;
constexpr double clickSeconds = 0.003;
} // namespace

SignalSource::SignalSource (double rate) : sampleRate (rate) {}

SignalSource::SignalSource (double rate, juce::AudioBuffer<float> samples)
    : sampleRate (rate), loop (std::move (samples))
{
}

std::unique_ptr<SignalSource> SignalSource::fromWav (const juce::File& file, double rate, juce::String& error)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (
        wav.createReaderFor (file.createInputStream().release(), true));
    // A file that cannot be opened or parsed gives a null reader. error is set only on these
    // failure paths.
    if (reader == nullptr || reader->lengthInSamples <= 0 || reader->numChannels < 1)
    {
        error = "cannot read " + file.getFullPathName() + " as a WAV file";
        return nullptr;
    }
    // Caps the file at 600 seconds at its own rate, which keeps the sample count within the int
    // used below. At 48 kHz that is 28,800,000 samples.
    if (reader->lengthInSamples > static_cast<juce::int64> (reader->sampleRate * 600))
    {
        error = file.getFullPathName() + " is longer than 10 minutes";
        return nullptr;
    }

    const int length = static_cast<int> (reader->lengthInSamples);
    juce::AudioBuffer<float> source (2, length);
    // Reads the right channel only when the file has one. For a mono file the left channel is then
    // copied to the right.
    reader->read (&source, 0, length, 0, true, reader->numChannels > 1);
    if (reader->numChannels == 1)
        source.copyFrom (1, 0, source, 0, 0, length);

    // Rates within half a hertz count as equal, and the file is used without resampling.
    if (std::abs (reader->sampleRate - rate) < 0.5)
        return std::unique_ptr<SignalSource> (new SignalSource (rate, std::move (source)));

    // A 44100 Hz file in a 48000 Hz host gives ratio 0.91875. One second of 44100 samples then
    // becomes 48000 output samples.
    const double ratio = reader->sampleRate / rate;
    const int outLength = static_cast<int> (length / ratio);
    juce::AudioBuffer<float> resampled (2, outLength);
    for (int channel = 0; channel < 2; ++channel)
    {
        // A fresh interpolator for each channel, so the left channel's history does not affect the
        // right channel.
        juce::LagrangeInterpolator interpolator;
        interpolator.process (ratio, source.getReadPointer (channel), resampled.getWritePointer (channel),
                              outLength, length, 0);
    }
    return std::unique_ptr<SignalSource> (new SignalSource (rate, std::move (resampled)));
}

void SignalSource::enableClicks (int intervalMs, std::function<void (juce::int64)> callback)
{
    // Converts the interval to samples: 250 ms at 48000 Hz is 12000 samples. Zero or a negative
    // interval leaves clicks off.
    clickInterval = static_cast<int> (sampleRate * intervalMs / 1000.0);
    onClick = std::move (callback);
}

void SignalSource::render (juce::AudioBuffer<float>& block)
{
    const int n = block.getNumSamples();
    // About 144 samples at 48000 Hz.
    const int clickLength = static_cast<int> (sampleRate * clickSeconds);

    for (int i = 0; i < n; ++i)
    {
        const auto t = position + i;
        float left, right;
        if (loop.getNumSamples() > 0)
        {
            // The absolute position wraps around the loop, so playback repeats endlessly.
            const auto index = static_cast<int> (t % loop.getNumSamples());
            left = loop.getSample (0, index);
            right = loop.getSample (1, index);
        }
        else
        {
            // Computed from the absolute sample position, so each tone stays phase-continuous
            // across block boundaries.
            const double seconds = static_cast<double> (t) / sampleRate;
            left = demoAmplitude *
                   static_cast<float> (std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * seconds));
            right = demoAmplitude *
                    static_cast<float> (std::sin (2.0 * juce::MathConstants<double>::pi * 880.0 * seconds));
        }

        if (clickInterval > 0)
        {
            const auto phase = t % clickInterval;
            // Fires once for each burst, with the absolute sample index at which the burst starts.
            if (phase == 0 && onClick)
                onClick (t);
            // The burst replaces the signal on both channels rather than being added to it.
            if (phase < clickLength)
                left = right = clickAmplitude *
                               static_cast<float> (std::sin (2.0 * juce::MathConstants<double>::pi * clickHz *
                                                             static_cast<double> (phase) / sampleRate));
        }

        block.setSample (0, i, left);
        // A mono block receives only the left signal.
        if (block.getNumChannels() > 1)
            block.setSample (1, i, right);
    }
    position += n;
}
