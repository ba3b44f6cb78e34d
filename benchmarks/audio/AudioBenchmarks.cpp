// Costs of the audio path, each reported as a ratio against a baseline measured in the same run:
//  - processBlock on a 512-frame stereo block at 48 kHz against a bare pass-through processor;
//  - the encoding thread's work per second of audio against libopus encoding the same audio alone.

#include "audio/AudioEngine.h"
#include "core/PluginProcessor.h"

#include <benchmark/benchmark.h>
#include <opus.h>

#include <chrono>
#include <cmath>

namespace
{
using SteadyClock = std::chrono::steady_clock;

double secondsSince (SteadyClock::time_point start)
{
    return std::chrono::duration<double> (SteadyClock::now() - start).count();
}

/** A bare pass-through processor: copies input to output. Both loops below also include the host's own
    refill of the block, so the ratio compares the processors' work under the same conditions. */
void passThrough (juce::AudioBuffer<float>& out, const juce::AudioBuffer<float>& in)
{
    for (int channel = 0; channel < in.getNumChannels(); ++channel)
        out.copyFrom (channel, 0, in, channel, 0, in.getNumSamples());
}

juce::AudioBuffer<float> stereoTone (int samples, double sampleRate, int offset = 0)
{
    juce::AudioBuffer<float> buffer (2, samples);
    for (int i = 0; i < samples; ++i)
    {
        const double t = (offset + i) / sampleRate;
        buffer.setSample (0, i, 0.5f * static_cast<float> (std::sin (2.0 * M_PI * 440.0 * t)));
        buffer.setSample (1, i, 0.5f * static_cast<float> (std::sin (2.0 * M_PI * 880.0 * t)));
    }
    return buffer;
}

void BM_ProcessBlockAgainstPassThrough (benchmark::State& state)
{
    constexpr int blockSize = 512;
    constexpr double sampleRate = 48000.0;

    OrvanepelkoAudioProcessor::Options options;
    options.engine.startEncodingThread = false; // only the audio thread's own work is measured
    OrvanepelkoAudioProcessor processor (options);
    processor.prepareToPlay (sampleRate, blockSize);
    processor.setStreamingGainDb (-3.0f);

    const auto input = stereoTone (blockSize, sampleRate);
    juce::AudioBuffer<float> buffer (2, blockSize), baselineOut (2, blockSize);
    juce::MidiBuffer midi;

    double subjectSeconds = 0.0, baselineSeconds = 0.0;
    std::int64_t blocks = 0;
    for (auto _ : state)
    {
        constexpr int batch = 256;
        auto start = SteadyClock::now();
        for (int i = 0; i < batch; ++i)
        {
            passThrough (buffer, input);
            passThrough (baselineOut, buffer);
            benchmark::DoNotOptimize (baselineOut.getReadPointer (0));
        }
        baselineSeconds += secondsSince (start);

        start = SteadyClock::now();
        for (int i = 0; i < batch; ++i)
        {
            passThrough (buffer, input);
            processor.processBlock (buffer, midi);
            benchmark::DoNotOptimize (buffer.getReadPointer (0));
        }
        subjectSeconds += secondsSince (start);
        blocks += batch;
    }

    const double subjectNs = subjectSeconds * 1e9 / static_cast<double> (blocks);
    const double baselineNs = baselineSeconds * 1e9 / static_cast<double> (blocks);
    state.counters["processBlock_ns"] = subjectNs;
    state.counters["passThrough_ns"] = baselineNs;
    state.counters["ratio"] = subjectNs / baselineNs;
    state.counters["realtime_pct"] = 100.0 * subjectNs / (blockSize / sampleRate * 1e9);
}
BENCHMARK (BM_ProcessBlockAgainstPassThrough)->Unit (benchmark::kMicrosecond)->Iterations (40);

void BM_EncodingWorkPerSecondOfAudio (benchmark::State& state)
{
    const double sampleRate = static_cast<double> (state.range (0));
    const int hostSamples = static_cast<int> (sampleRate);

    AudioEngine::Options options;
    options.startEncodingThread = false;
    AudioEngine engine (options);
    EncodedPacketQueue queue;
    engine.setPacketQueue (&queue);
    engine.prepareToPlay (sampleRate, 512);

    // libopus alone on the same second of audio (already at 48 kHz and interleaved).
    int error = 0;
    auto* opus = opus_encoder_create (48000, 2, OPUS_APPLICATION_AUDIO, &error);
    opus_encoder_ctl (opus, OPUS_SET_BITRATE (256000));
    const auto reference = stereoTone (48000, 48000.0);
    std::vector<float> interleaved (2 * 48000);
    for (int i = 0; i < 48000; ++i)
    {
        interleaved[static_cast<size_t> (2 * i)] = reference.getSample (0, i);
        interleaved[static_cast<size_t> (2 * i + 1)] = reference.getSample (1, i);
    }
    std::vector<unsigned char> packet (4000);

    double engineSeconds = 0.0, opusSeconds = 0.0;
    int seconds = 0;
    for (auto _ : state)
    {
        auto start = SteadyClock::now();
        for (int frame = 0; frame < 50; ++frame)
            benchmark::DoNotOptimize (
                opus_encode_float (opus, interleaved.data() + frame * 1920, 960, packet.data(), 4000));
        opusSeconds += secondsSince (start);

        // One second of host audio, pushed in 512-sample blocks as the audio thread would.
        const auto second = stereoTone (hostSamples, sampleRate, seconds * hostSamples);
        start = SteadyClock::now();
        double pushSeconds = 0.0;
        for (int offset = 0; offset < hostSamples; offset += 512)
        {
            const int n = std::min (512, hostSamples - offset);
            juce::AudioBuffer<float> block (const_cast<float* const*> (second.getArrayOfReadPointers()), 2,
                                            offset, n);
            const auto pushStart = SteadyClock::now();
            engine.pushAudio (block);
            pushSeconds += secondsSince (pushStart);
            while (engine.runEncodingPass() > 0)
            {
            }
        }
        engineSeconds += secondsSince (start) - pushSeconds;
        while (queue.pop())
        {
        }
        ++seconds;
    }
    opus_encoder_destroy (opus);

    state.counters["engine_core_fraction"] = engineSeconds / seconds;
    state.counters["opus_core_fraction"] = opusSeconds / seconds;
    state.counters["ratio"] = engineSeconds / opusSeconds;
}
BENCHMARK (BM_EncodingWorkPerSecondOfAudio)
    ->Arg (48000)
    ->Arg (44100)
    ->Unit (benchmark::kMillisecond)
    ->Iterations (20);
} // namespace

BENCHMARK_MAIN();
