#pragma once

#include "core/PluginProcessor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

/** The host's rate; the engine resamples to the stream's 48 kHz. */
inline constexpr double sampleRate = 44100.0;
inline constexpr int blockSize = 441;

/** Plays 440 Hz left and 880 Hz right through processBlock in 10 ms blocks at real-time pace, and keeps
    the loudest difference between what went in and what came out (the host-only beep). */
class HostAudioThread
{
public:
    explicit HostAudioThread (OrvanepelkoAudioProcessor& p) : processor (p), thread ([this] { run(); }) {}

    ~HostAudioThread()
    {
        running = false;
        thread.join();
    }

    float loudestAddedSample() const { return loudestAdded.load(); }

private:
    void run()
    {
        juce::AudioBuffer<float> block (2, blockSize);
        juce::AudioBuffer<float> input (2, blockSize);
        juce::MidiBuffer midi;
        auto next = std::chrono::steady_clock::now();
        for (long long position = 0; running; position += blockSize)
        {
            for (int i = 0; i < blockSize; ++i)
            {
                const double t = static_cast<double> (position + i) / sampleRate;
                input.setSample (0, i, static_cast<float> (0.25 * std::sin (2 * M_PI * 440 * t)));
                input.setSample (1, i, static_cast<float> (0.25 * std::sin (2 * M_PI * 880 * t)));
            }
            block.makeCopyOf (input, true);
            processor.processBlock (block, midi);

            float added = loudestAdded.load();
            for (int channel = 0; channel < 2; ++channel)
                for (int i = 0; i < blockSize; ++i)
                    added = std::max (added,
                                      std::abs (block.getSample (channel, i) - input.getSample (channel, i)));
            loudestAdded = added;

            next += std::chrono::milliseconds (10);
            std::this_thread::sleep_until (next);
        }
    }

    OrvanepelkoAudioProcessor& processor;
    std::atomic<bool> running{true};
    std::atomic<float> loudestAdded{0.0f};
    std::thread thread;
};
