/*
 * Drives the audio processor block by block with a manual clock and an engine whose encoding
 * thread is off. It then inspects the samples the stream copy left in the engine's ring. Tests
 * cover channel mapping, streaming gain and mute, meters and the clip flag, blocks larger than the
 * prepared size, bitrate and bus-layout rules, and a connection beep heard only in the host
 * output. Others cover offline-render detection from the ratio of audio time to clock time, and
 * survival of empty, channel-less and non-finite input. process advances the clock by the block's
 * own length first, so ordinary blocks look like real-time playback.
 */
#include "core/PluginProcessor.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>

namespace
{
/** A processor whose engine runs no thread, so the stream copy stays in the ring for inspection. */
struct ProcessorFixture : ::testing::Test
{
    // The processor and its engine share this clock, so both measure time from the same manually
    // advanced source.
    ManualClock clock;
    std::unique_ptr<OrvanepelkoAudioProcessor> processor;
    juce::MidiBuffer midi;

    void SetUp() override { processor = makeProcessor(); }

    // Builds a fresh processor on each call. With the encoding thread off by default, nothing
    // drains the ring between a block and lastStream.
    std::unique_ptr<OrvanepelkoAudioProcessor> makeProcessor (bool encodingThread = false)
    {
        OrvanepelkoAudioProcessor::Options options;
        options.clock = &clock;
        options.engine.clock = &clock;
        options.engine.startEncodingThread = encodingThread;
        return std::make_unique<OrvanepelkoAudioProcessor> (options);
    }

    static juce::AudioBuffer<float> ramp (int channels, int samples, float scale = 0.001f)
    {
        juce::AudioBuffer<float> buffer (channels, samples);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < samples; ++i)
                buffer.setSample (c, i, scale * static_cast<float> ((i % 500) + 1) * (c == 0 ? 1.0f : -1.0f));
        return buffer;
    }

    /** Runs one block in real time: the clock advances by the block's duration first. */
    void process (juce::AudioBuffer<float>& buffer, double sampleRate = 48000.0)
    {
        clock.advanceSeconds (buffer.getNumSamples() / sampleRate);
        processor->processBlock (buffer, midi);
    }

    /** The stream samples of one channel that the last block wrote into the engine. */
    std::vector<float> lastStream (int channel, int samples) const
    {
        auto& engine = processor->getAudioEngine();
        const auto end = engine.getWriteCount();
        std::vector<float> result;
        // getWriteCount is the total number of samples written, so the last block fills positions
        // end - samples up to end. For example, after two 512-sample blocks end is 1024 and
        // positions 512 to 1023 are read.
        for (auto position = end - static_cast<std::uint64_t> (samples); position < end; ++position)
            result.push_back (engine.sampleAt (channel, position));
        return result;
    }
};

std::vector<float> channelOf (const juce::AudioBuffer<float>& buffer, int channel)
{
    return {buffer.getReadPointer (channel), buffer.getReadPointer (channel) + buffer.getNumSamples()};
}

int zeroCrossings (const std::vector<float>& samples, std::size_t from, std::size_t to)
{
    int crossings = 0;
    // Counts sign changes between neighbours in [from, to), treating zero as non-negative.
    for (auto i = from + 1; i < to; ++i)
        if ((samples[i - 1] < 0.0f) != (samples[i] < 0.0f))
            ++crossings;
    return crossings;
}

// A play head that reports only the recording flag, which the beep tests switch on and off.
class PlayHead final : public juce::AudioPlayHead
{
public:
    bool recording = false;
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsRecording (recording);
        return info;
    }
};
} // namespace

using ProcessorAudioPath = ProcessorFixture;

TEST_F (ProcessorAudioPath, StreamsStereoAsIsAndMonoAsTwoIdenticalChannels)
{
    processor->prepareToPlay (48000.0, 512);

    auto stereo = ramp (2, 512);
    const auto original = stereo;
    process (stereo);
    EXPECT_EQ (lastStream (0, 512), channelOf (original, 0));
    EXPECT_EQ (lastStream (1, 512), channelOf (original, 1));
    // The host buffer comes back unchanged, because the stream copy is taken without touching the
    // output.
    EXPECT_EQ (channelOf (stereo, 0), channelOf (original, 0));
    EXPECT_EQ (channelOf (stereo, 1), channelOf (original, 1));

    auto mono = ramp (1, 512);
    process (mono);
    EXPECT_EQ (lastStream (0, 512), channelOf (mono, 0));
    // A mono block is written to both stream channels.
    EXPECT_EQ (lastStream (1, 512), channelOf (mono, 0));
}

TEST_F (ProcessorAudioPath, GainShapesTheStreamButNeverTheHostOutput)
{
    struct Case
    {
        float dB;
        float expectedStoredDb;
        float expectedFactor;
    };
    // -59 dB is stored as set, yet the stream gets silence, as the zero factor expects. -100 dB is
    // stored clamped to -60. 20 dB is clamped to 12, a factor of about 3.98.
    const Case cases[] = {
        {-59.0f, -59.0f, 0.0f},
        {-100.0f, -60.0f, 0.0f},
        {-6.0f, -6.0f, std::pow (10.0f, -6.0f / 20.0f)},
        {12.0f, 12.0f, std::pow (10.0f, 12.0f / 20.0f)},
        {20.0f, 12.0f, std::pow (10.0f, 12.0f / 20.0f)},
    };
    processor->prepareToPlay (48000.0, 512);

    for (const auto& c : cases)
    {
        processor->setStreamingGainDb (c.dB);
        EXPECT_FLOAT_EQ (processor->getStreamingGainDb(), c.expectedStoredDb);

        // The smaller scale puts the ramp's peak at 0.25, so even +12 dB (× about 3.98) stays near
        // 0.995, under full scale. The 1e-6 tolerance then checks the exact product.
        auto block = ramp (2, 512, 0.0005f);
        const auto original = block;
        process (block);

        const auto stream = lastStream (0, 512);
        for (int i = 0; i < 512; ++i)
            ASSERT_NEAR (stream[static_cast<size_t> (i)], original.getSample (0, i) * c.expectedFactor, 1e-6f)
                << c.dB << " dB at " << i;
        EXPECT_EQ (channelOf (block, 0), channelOf (original, 0)) << c.dB << " dB";
    }
}

TEST_F (ProcessorAudioPath, MuteSendsSilenceWhileTheMeterShowsPostGainPeaks)
{
    processor->prepareToPlay (48000.0, 512);
    processor->setStreamingGainDb (-6.0f);
    processor->setMuted (true);

    juce::AudioBuffer<float> block (2, 512);
    block.clear();
    block.setSample (0, 100, 0.8f);
    block.setSample (1, 200, -0.4f);
    process (block);

    // Even while muted, the meters show the post-gain peak. The left reads 0.8 × about 0.501, and
    // the right reads the size of -0.4 × 0.501.
    const float factor = std::pow (10.0f, -6.0f / 20.0f);
    EXPECT_NEAR (processor->getPeakLeft(), 0.8f * factor, 1e-6f);
    EXPECT_NEAR (processor->getPeakRight(), 0.4f * factor, 1e-6f);
    // The largest post-gain sample is about 0.4, and no clip is recorded for it.
    EXPECT_FALSE (processor->hasClipped());
    for (auto x : lastStream (0, 512))
        ASSERT_EQ (x, 0.0f);
    EXPECT_EQ (block.getSample (0, 100), 0.8f);
}

TEST_F (ProcessorAudioPath, TheMetersReadTheSameWhetherOrNotTheStreamTakesTheBlock)
{
    // Not streaming, the meters are computed from the input without the stream copy; they must read as the
    // copy would.
    struct Case
    {
        const char* shape;
        int channels;
        float gainDb;
        bool hostMarkedSilent;
    };
    const Case cases[] = {
        {"stereo at unity", 2, 0.0f, false}, {"stereo at -6 dB", 2, -6.0f, false},
        {"mono input", 1, -3.0f, false},     {"three channels", 3, 0.0f, false},
        {"marked silent", 2, 0.0f, true},    {"over full scale", 2, 12.0f, false},
    };
    // The test asserts that acceptsAudio follows setEncodingActive, and it builds its processor
    // with the encoding thread running for that.
    processor = makeProcessor (true);
    processor->prepareToPlay (48000.0, 512);
    auto& engine = processor->getAudioEngine();
    for (const auto& c : cases)
    {
        processor->setStreamingGainDb (c.gainDb);
        std::array<std::pair<float, float>, 2> peaks;
        for (const bool streaming : {true, false})
        {
            engine.setEncodingActive (streaming);
            ASSERT_EQ (engine.acceptsAudio(), streaming);
            auto block = ramp (c.channels, 512);
            // Sample 300 of channel 0 is set to -0.9, beyond the ramp's 0.5 peak, so the left peak
            // comes from it. In the marked-silent case the whole block is cleared afterwards.
            block.setSample (0, 300, -0.9f);
            if (c.hostMarkedSilent)
                block.clear();
            // The meters are reset before each block, so each reading reflects that one block
            // alone.
            processor->resetMeters();
            process (block);
            peaks[streaming ? 0 : 1] = {processor->getPeakLeft(), processor->getPeakRight()};
        }
        // The peaks must match exactly with and without the stream copy. A zero left peak should
        // appear exactly in the silent case.
        EXPECT_EQ (peaks[0], peaks[1]) << c.shape;
        EXPECT_EQ (peaks[0].first == 0.0f, c.hostMarkedSilent) << c.shape;
    }
    engine.setEncodingActive (false);
}

TEST_F (ProcessorAudioPath, ClipFlagHoldsUntilMetersAreReset)
{
    processor->prepareToPlay (48000.0, 512);
    // A scale of zero makes the ramp all zeros, so the single 0.99 sample on the right is the only
    // signal, and it sets the clip flag.
    auto block = ramp (2, 512, 0.0f);
    block.setSample (1, 7, 0.99f);
    process (block);
    EXPECT_TRUE (processor->hasClipped());

    auto quiet = ramp (2, 512, 0.0001f);
    process (quiet);
    // The flag latches: a quiet block leaves it set. Only resetMeters clears it, and resetMeters
    // zeroes the peaks as well.
    EXPECT_TRUE (processor->hasClipped());
    processor->resetMeters();
    EXPECT_FALSE (processor->hasClipped());
    EXPECT_EQ (processor->getPeakLeft(), 0.0f);
}

TEST_F (ProcessorAudioPath, BlocksBeyondThePreparedShapeStillTakeGainAndMuteOnEverySample)
{
    struct Case
    {
        int prepareBlock;
        int channels;
        int samples;
    };
    // The block sizes sit on either side of the prepared size and of the 8192- and 16384-sample
    // marks. Three-channel and mono inputs are included too, so gain and mute have to reach every
    // sample whatever the block's shape.
    const Case cases[] = {
        {256, 2, 8192}, // the scratch buffer holds at least 8192 samples
        {256, 2, 8193}, {16384, 2, 16384}, {16384, 2, 16385}, {512, 3, 512}, {512, 3, 20000}, {256, 1, 9000},
    };
    for (const auto& c : cases)
    {
        const auto label = testing::Message() << c.prepareBlock << "/" << c.channels << "/" << c.samples;
        processor = makeProcessor();
        processor->prepareToPlay (48000.0, c.prepareBlock);
        processor->setStreamingGainDb (-20.0f);

        auto block = ramp (c.channels, c.samples);
        const auto original = block;
        process (block);

        const auto left = lastStream (0, c.samples);
        const auto right = lastStream (1, c.samples);
        // With mono input both stream channels come from channel 0; otherwise the right stream
        // comes from channel 1.
        const int rightSource = c.channels >= 2 ? 1 : 0;
        for (int i = 0; i < c.samples; ++i)
        {
            // -20 dB is a factor of 0.1, so each stream sample is one tenth of the input.
            ASSERT_NEAR (left[(size_t)i], original.getSample (0, i) * 0.1f, 1e-6f) << label << " at " << i;
            ASSERT_NEAR (right[(size_t)i], original.getSample (rightSource, i) * 0.1f, 1e-6f)
                << label << " at " << i;
        }
        // The left peak is 0.5 × 0.1 = 0.05.
        EXPECT_NEAR (processor->getPeakLeft(), 0.05f, 1e-6f) << label;
        EXPECT_EQ (channelOf (block, 0), channelOf (original, 0)) << label;

        // Muted, or at a gain far below hearing, nothing of the block reaches the stream.
        for (const bool mute : {true, false})
        {
            processor->setMuted (mute);
            // The muted pass uses 0 dB, so mute alone has to silence the stream. The unmuted pass
            // uses -60 dB, the lower clamp, which also has to produce silence.
            processor->setStreamingGainDb (mute ? 0.0f : -60.0f);
            auto next = ramp (c.channels, c.samples);
            process (next);
            for (auto x : lastStream (0, c.samples))
                ASSERT_EQ (x, 0.0f) << label << (mute ? " muted" : " at -60 dB");
        }
        processor->setMuted (false);
    }
}

TEST_F (ProcessorAudioPath, ABitrateOfZeroOrLessKeepsTheLastValidOne)
{
    // setEncoderBitrate ignores zero and negative values, so 64000 remains after each attempt.
    processor->setEncoderBitrate (64000);
    for (const int ignored : {0, -1, -256000})
    {
        processor->setEncoderBitrate (ignored);
        EXPECT_EQ (processor->getEncoderBitrate(), 64000) << ignored;
    }
}

TEST_F (ProcessorAudioPath, OnlyStereoInAndOutIsSupported)
{
    using Set = juce::AudioChannelSet;
    const std::pair<Set, Set> refused[] = {{Set::mono(), Set::stereo()},
                                           {Set::stereo(), Set::mono()},
                                           {Set::mono(), Set::mono()},
                                           {Set::create5point1(), Set::create5point1()},
                                           {Set::stereo(), Set::quadraphonic()}};
    // Each pair has at least one side that is not stereo, and every pair is refused.
    for (const auto& [in, out] : refused)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (in);
        layout.outputBuses.add (out);
        EXPECT_FALSE (processor->checkBusesLayoutSupported (layout))
            << in.getDescription() << " -> " << out.getDescription();
    }

    juce::AudioProcessor::BusesLayout stereo;
    stereo.inputBuses.add (Set::stereo());
    stereo.outputBuses.add (Set::stereo());
    EXPECT_TRUE (processor->checkBusesLayoutSupported (stereo));
    EXPECT_EQ (processor->getName(), "Orvane Pelko");
    EXPECT_FALSE (processor->acceptsMidi());
}

//==============================================================================
struct ConnectionBeep : ProcessorFixture
{
    PlayHead playHead;

    /** Runs silent blocks until the beep is over and returns the host output of channel 0 and 1. */
    std::pair<std::vector<float>, std::vector<float>> renderSilence (int blocks, int blockSize = 512)
    {
        std::vector<float> left, right;
        for (int b = 0; b < blocks; ++b)
        {
            juce::AudioBuffer<float> block (2, blockSize);
            block.clear();
            process (block, 44100.0);
            for (int i = 0; i < blockSize; ++i)
            {
                left.push_back (block.getSample (0, i));
                right.push_back (block.getSample (1, i));
            }
            for (auto x : lastStream (0, blockSize))
                EXPECT_EQ (x, 0.0f) << "the beep leaked into the stream";
        }
        return {left, right};
    }
};

TEST_F (ConnectionBeep, PlaysTwoTonesInTheHostOutputOnly)
{
    processor->setPlayHead (&playHead);
    processor->prepareToPlay (44100.0, 512);
    processor->requestConnectionBeep();

    const auto [left, right] = renderSilence (20);
    std::size_t last = 0;
    float peak = 0.0f;
    for (std::size_t i = 0; i < left.size(); ++i)
    {
        if (left[i] != 0.0f)
            last = i;
        peak = std::max (peak, std::abs (left[i]));
    }
    // The last non-zero sample is 7937, so the beep spans 7938 samples: two tones of 3969 samples
    // each, which is 0.09 s at 44100 Hz.
    EXPECT_EQ (last, 7937u);
    EXPECT_EQ (left, right);
    // A peak between 0.24 and 0.25 pins down the beep's amplitude.
    EXPECT_LE (peak, 0.25f);
    EXPECT_GT (peak, 0.24f);

    // 3969 samples of 880 Hz then 3969 of 1320 Hz: about 2 crossings per period.
    EXPECT_NEAR (zeroCrossings (left, 0, 3969), 2 * 880 * 3969 / 44100, 3);
    // The expected counts are 2 × 880 × 3969 / 44100 = 158 for the first tone and 2 × 1320 × 3969
    // / 44100 = 237 for the second, using integer division. Each count is allowed to differ by 3.
    EXPECT_NEAR (zeroCrossings (left, 3969, 7938), 2 * 1320 * 3969 / 44100, 3);
    EXPECT_EQ (processor->getBeepSamplesRemaining(), 0);
}

TEST_F (ConnectionBeep, IsDroppedWhileRecordingOrWhenTheRequestIsTooOld)
{
    struct Case
    {
        bool recording;
        int waitMs;
        bool plays;
    };
    // A request that has waited 2001 ms is dropped, while one that has waited 2000 ms still plays.
    // While the host is recording the request is dropped even at 0 ms.
    const Case cases[] = {{true, 0, false}, {false, 2001, false}, {false, 2000, true}};
    for (const auto& c : cases)
    {
        processor = makeProcessor();
        playHead.recording = c.recording;
        processor->setPlayHead (&playHead);
        processor->prepareToPlay (44100.0, 512);

        processor->requestConnectionBeep();
        clock.advanceMillis (c.waitMs);
        // A zero-length block, run once the clock has moved on, is the point where the request's
        // age is judged.
        juce::AudioBuffer<float> takesTheRequest (2, 0);
        processor->processBlock (takesTheRequest, midi);

        const auto [left, right] = renderSilence (1);
        const bool heard = std::any_of (left.begin(), left.end(), [] (float x) { return x != 0.0f; });
        EXPECT_EQ (heard, c.plays) << "recording=" << c.recording << " wait=" << c.waitMs;
    }
}

//==============================================================================
using OfflineRender = ProcessorFixture;

TEST_F (OfflineRender, FiveFastWindowsStopTheStreamAndTwoSlowOnesResumeIt)
{
    processor->prepareToPlay (48000.0, 4800);
    // Each window is 4800 samples, or 0.1 s of audio, and the clock advances by 0.1 / speed. At
    // speed 2.5 that is 0.04 s of clock time.
    auto runWindow = [this] (double speed)
    {
        juce::AudioBuffer<float> block = ramp (2, 4800); // 0.1 s of audio per window
        clock.advanceSeconds (0.1 / speed);
        processor->processBlock (block, midi);
    };

    for (int window = 1; window <= 4; ++window)
    {
        // Four fast windows are not enough; the fifth turns detection on.
        runWindow (2.5);
        EXPECT_FALSE (processor->isOfflineRenderDetected()) << window;
    }
    runWindow (2.5);
    EXPECT_TRUE (processor->isOfflineRenderDetected());
    // Speed is reported in tenths: 0.1 s of audio over 0.04 s is 2.5×, reported as 25.
    EXPECT_EQ (processor->getRenderSpeedX10(), 25);

    const auto written = processor->getAudioEngine().getWriteCount();
    runWindow (4.0);
    // While offline rendering is detected, blocks are not written to the engine, so the write
    // count stays where it was.
    EXPECT_EQ (processor->getAudioEngine().getWriteCount(), written)
        << "nothing streams while rendering offline";

    // The first real-time window keeps detection on. The second clears it, and the speed reads 10,
    // meaning 1.0×.
    runWindow (1.0);
    EXPECT_TRUE (processor->isOfflineRenderDetected());
    runWindow (1.0);
    EXPECT_FALSE (processor->isOfflineRenderDetected());
    EXPECT_EQ (processor->getRenderSpeedX10(), 10);
}

TEST_F (OfflineRender, APauseWithLittleAudioIsNotASlowWindow)
{
    processor->prepareToPlay (48000.0, 4800);
    auto runBlock = [this] (int samples, double wallSeconds)
    {
        juce::AudioBuffer<float> block = ramp (2, samples);
        clock.advanceSeconds (wallSeconds);
        processor->processBlock (block, midi);
    };

    // 4800 samples in 0.04 s is 2.5× real time, so five such blocks turn detection on.
    for (int window = 0; window < 5; ++window)
        runBlock (4800, 0.04);
    ASSERT_TRUE (processor->isOfflineRenderDetected());
    runBlock (4800, 0.1); // one slow window: a second one would clear the detection

    runBlock (480, 5.0);   // the host stopped for a while: the window restarts...
    runBlock (4800, 0.04); // ...so this fast block is measured on its own, not against the pause
    EXPECT_TRUE (processor->isOfflineRenderDetected());
}

//==============================================================================
TEST_F (ProcessorAudioPath, BadInputNeverCrashesNorReachesTheStreamAsNonFiniteSamples)
{
    // A non-integer rate and rates from 22050 to 192000 Hz each receive the same damaged input.
    const double rates[] = {22050.0, 44100.0001, 48000.0, 96000.0, 192000.0};
    for (const auto rate : rates)
    {
        processor = makeProcessor();
        processor->prepareToPlay (rate, 512);

        // A block with zero samples and a block with zero channels must both be processed without
        // crashing.
        juce::AudioBuffer<float> empty (2, 0);
        processor->processBlock (empty, midi);
        juce::AudioBuffer<float> noChannels (0, 512);
        processor->processBlock (noChannels, midi);

        auto block = ramp (2, 512);
        // NaN and both infinities go into the ramp. Afterwards the stream must hold only finite
        // samples within ±1.
        block.setSample (0, 10, std::numeric_limits<float>::quiet_NaN());
        block.setSample (1, 11, std::numeric_limits<float>::infinity());
        block.setSample (0, 12, -std::numeric_limits<float>::infinity());
        // 40 blocks, 20480 samples per channel, are written before the stream is checked and
        // encoded.
        for (int i = 0; i < 40; ++i)
            process (block, rate);

        for (int channel = 0; channel < 2; ++channel)
            for (auto x : lastStream (channel, 512))
                ASSERT_TRUE (std::isfinite (x) && std::abs (x) <= 1.0f) << rate;

        auto& engine = processor->getAudioEngine();
        // With no encoding thread, the test drives encoding itself, calling runEncodingPass until
        // it returns 0.
        while (engine.runEncodingPass() > 0)
        {
        }
        // At least one packet is produced, showing that non-finite input did not stop encoding.
        EXPECT_GT (engine.getPacketCount(), 0) << rate;
    }
}
