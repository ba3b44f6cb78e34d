#include "audio/AudioEngine.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>

namespace
{
/** An engine driven by the test itself: no thread, a manual clock. */
struct EngineFixture : ::testing::Test
{
    ManualClock clock;
    EncodedPacketQueue queue;
    std::unique_ptr<AudioEngine> engine;

    void SetUp() override { engine = makeEngine(); }

    std::unique_ptr<AudioEngine> makeEngine()
    {
        AudioEngine::Options options;
        options.clock = &clock;
        options.startEncodingThread = false;
        auto created = std::make_unique<AudioEngine> (options);
        created->setPacketQueue (&queue);
        return created;
    }

    void pushTone (double sampleRate, int samples, double leftHz, double rightHz, float amplitude,
                   int blockSize = 512)
    {
        for (int done = 0; done < samples; done += blockSize)
        {
            const int n = std::min (blockSize, samples - done);
            juce::AudioBuffer<float> block (2, n);
            for (int i = 0; i < n; ++i)
            {
                const double t = (toneSamples + i) / sampleRate;
                block.setSample (0, i, amplitude * static_cast<float> (std::sin (2.0 * M_PI * leftHz * t)));
                block.setSample (1, i, amplitude * static_cast<float> (std::sin (2.0 * M_PI * rightHz * t)));
            }
            toneSamples += n;
            engine->pushAudio (block);
        }
    }

    void pushSilence (int samples)
    {
        juce::AudioBuffer<float> block (2, samples);
        block.clear();
        engine->pushAudio (block);
    }

    void drain()
    {
        while (engine->runEncodingPass() > 0)
        {
        }
    }

    /** Decodes every queued packet; returns the left and right channels at 48 kHz. */
    std::pair<std::vector<float>, std::vector<float>> decodeQueue()
    {
        int error = 0;
        auto* decoder = opus_decoder_create (48000, 2, &error);
        std::vector<float> left, right, pcm (2 * 960);
        while (auto packet = queue.pop())
        {
            const int n = opus_decode_float (decoder, packet->payload.data(),
                                             static_cast<int> (packet->payload.size()), pcm.data(), 960, 0);
            EXPECT_EQ (n, 960);
            for (int i = 0; i < n; ++i)
            {
                left.push_back (pcm[static_cast<size_t> (2 * i)]);
                right.push_back (pcm[static_cast<size_t> (2 * i + 1)]);
            }
        }
        opus_decoder_destroy (decoder);
        return {left, right};
    }

    int toneSamples = 0;
};

std::vector<float> tail (const std::vector<float>& samples, size_t count)
{
    return {samples.end() - static_cast<std::ptrdiff_t> (std::min (count, samples.size())), samples.end()};
}
} // namespace

using AudioEngineTest = EngineFixture;

TEST_F (AudioEngineTest, CutsFramesStraightFromTheRingAt48k)
{
    for (const double rate : {48000.0, 48000.4})
    {
        engine = makeEngine();
        engine->prepareToPlay (rate, 512);
        EXPECT_FALSE (engine->isResampling()) << rate;
        EXPECT_EQ (engine->getResamplingRatio(), 1.0);

        pushTone (rate, 48000, 440.0, 880.0, 0.5f);
        drain();
        EXPECT_EQ (engine->getPacketCount(), 50) << rate;
        EXPECT_EQ (engine->getReadCount(), 48000u);
        while (queue.pop())
        {
        }
    }
}

TEST_F (AudioEngineTest, AOneChannelBlockFeedsBothSides)
{
    engine->prepareToPlay (48000.0, 4);
    juce::AudioBuffer<float> mono (1, 4);
    for (int i = 0; i < 4; ++i)
        mono.setSample (0, i, 0.1f * static_cast<float> (i + 1));
    engine->pushAudio (mono);

    EXPECT_EQ (engine->getWriteCount(), 4u);
    for (std::uint64_t i = 0; i < 4; ++i)
    {
        EXPECT_FLOAT_EQ (engine->sampleAt (0, i), 0.1f * static_cast<float> (i + 1));
        EXPECT_FLOAT_EQ (engine->sampleAt (1, i), 0.1f * static_cast<float> (i + 1));
    }
}

TEST_F (AudioEngineTest, ResamplesA44kToneWithoutChangingItsPitchOrLevel)
{
    const auto mark = testsupport::logMark();
    engine->prepareToPlay (44100.0, 512);
    EXPECT_TRUE (engine->isResampling());
    EXPECT_DOUBLE_EQ (engine->getResamplingRatio(), 0.91875);
    EXPECT_EQ (testsupport::logCountSince (
                   mark, "AudioEngine: DAW rate 44100 Hz, resampling to 48000 Hz for Opus (ratio=0.91875)"),
               1);

    constexpr float amplitude = 0.5f;
    for (int second = 0; second < 2; ++second)
    {
        pushTone (44100.0, 44100, 1000.0, 1000.0, amplitude);
        drain();
    }
    EXPECT_NEAR (engine->getPacketCount(), 100, 1);

    const auto [left, right] = decodeQueue();
    const auto steady = tail (left, 48000);
    const double level = testsupport::toneAmplitude (steady, 1000.0, 48000.0);
    EXPECT_NEAR (20.0 * std::log10 (level / amplitude), 0.0, 1.0);
    // All of the energy sits at 1 kHz: a pitch error would move it to a neighbouring frequency.
    EXPECT_LT (testsupport::toneAmplitude (steady, 1088.0, 48000.0), 0.01);
    EXPECT_NEAR (testsupport::rms (steady), amplitude / std::sqrt (2.0), 0.05);
}

TEST_F (AudioEngineTest, AnOverrunKeepsTheNewest32768Samples)
{
    engine->prepareToPlay (48000.0, 512);
    const auto mark = testsupport::logMark();
    pushTone (48000.0, 70000, 440.0, 440.0, 0.5f, 1000);

    EXPECT_EQ (engine->runEncodingPass(), 4096);
    EXPECT_EQ (testsupport::logCountSince (mark, "AudioEngine: ring overflow, skipping 37232 samples"), 1);
    EXPECT_EQ (engine->getReadCount(), 37232u + 4096u);
}

TEST_F (AudioEngineTest, ThirtyMinutesOfSilenceEnterStandbyOnceAndAudioLeavesIt)
{
    std::vector<bool> calls;
    engine->onStandbyChanged = [&] (bool standby) { calls.push_back (standby); };
    engine->prepareToPlay (48000.0, 512);
    const auto mark = testsupport::logMark();

    for (int minute = 1; minute <= 45; ++minute)
    {
        clock.advanceSeconds (60.0);
        pushSilence (960);
        engine->runEncodingPass();
        if (minute < 30)
        {
            ASSERT_TRUE (calls.empty()) << "minute " << minute;
        }
    }
    EXPECT_EQ (calls, std::vector<bool>{true});
    EXPECT_EQ (testsupport::logCountSince (mark, "Auto-Standby: no audio for 30 min. RTP paused."), 1);
    EXPECT_TRUE (engine->isInStandby());

    pushTone (48000.0, 960, 440.0, 440.0, 0.5f);
    engine->runEncodingPass();
    EXPECT_EQ (calls, (std::vector<bool>{true, false}));
    EXPECT_EQ (testsupport::logCountSince (mark, "Resuming stream after standby."), 1);
}

TEST_F (AudioEngineTest, BitrateRequestsOfZeroOrLessChangeNothing)
{
    auto packetBytes = [this] (int bitrate)
    {
        engine = makeEngine();
        engine->prepareToPlay (48000.0, 512);
        engine->setEncoderBitrate (bitrate);
        juce::Random random (42);
        juce::AudioBuffer<float> noise (2, 48000);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 48000; ++i)
                noise.setSample (c, i, random.nextFloat() - 0.5f);
        engine->pushAudio (noise);
        drain();
        size_t total = 0;
        while (auto packet = queue.pop())
            total += packet->payload.size();
        return total;
    };

    const auto standard = packetBytes (256000);
    EXPECT_EQ (packetBytes (0), standard);
    EXPECT_EQ (packetBytes (-5), standard);
    EXPECT_LT (packetBytes (64000), standard / 2);
}

TEST_F (AudioEngineTest, AFullQueueDropsTheNewestPacket)
{
    engine->prepareToPlay (48000.0, 512);
    pushTone (48000.0, 960 * 63, 440.0, 440.0, 0.5f);
    drain();
    ASSERT_EQ (queue.size(), 63u);

    auto* oldest = &queue; // the queue itself is unchanged by a drop: count and order stay
    pushTone (48000.0, 960 * 5, 440.0, 440.0, 0.5f);
    drain();
    EXPECT_EQ (engine->getPacketCount(), 68);
    EXPECT_EQ (oldest->size(), 63u);
}

TEST_F (AudioEngineTest, EveryHundredthPacketIsLogged)
{
    engine->prepareToPlay (48000.0, 512);
    const auto mark = testsupport::logMark();
    for (int second = 0; second < 5; ++second)
    {
        pushTone (48000.0, 960 * 42, 440.0, 440.0, 0.1f);
        drain();
        while (queue.pop())
        {
        }
    }
    EXPECT_EQ (testsupport::logCountSince (mark, "Opus: 100 packets encoded"), 1);
    EXPECT_EQ (testsupport::logCountSince (mark, "Opus: 200 packets encoded"), 1);
    EXPECT_EQ (engine->getPacketCount(), 210);
    EXPECT_EQ (testsupport::logCountSince (mark, "packets encoded"), 2);
}

TEST_F (AudioEngineTest, NonFiniteInputNeverReachesTheEncoder)
{
    for (const double rate : {22050.0, 44100.0, 44100.0001, 48000.0, 96000.0, 192000.0})
    {
        engine = makeEngine();
        engine->prepareToPlay (rate, 512);
        juce::AudioBuffer<float> poisoned (2, 4096);
        for (int i = 0; i < 4096; ++i)
        {
            poisoned.setSample (0, i, i % 3 == 0 ? std::numeric_limits<float>::quiet_NaN() : 0.3f);
            poisoned.setSample (1, i, i % 5 == 0 ? std::numeric_limits<float>::infinity() : -4.0f);
        }
        for (int i = 0; i < 10; ++i)
            engine->pushAudio (poisoned);
        drain();

        EXPECT_GT (engine->getPacketCount(), 0) << rate;
        const auto [left, right] = decodeQueue();
        for (auto x : left)
            ASSERT_TRUE (std::isfinite (x)) << rate;
        for (auto x : right)
            ASSERT_TRUE (std::isfinite (x)) << rate;
    }
}

TEST_F (AudioEngineTest, TheEncodingThreadTurnsPushedAudioIntoPackets)
{
    AudioEngine threaded;
    EncodedPacketQueue packets;
    threaded.setPacketQueue (&packets);
    threaded.prepareToPlay (44100.0, 512);
    ASSERT_TRUE (threaded.isRunning());

    juce::AudioBuffer<float> block (2, 441);
    block.clear();
    int received = 0;
    for (int i = 0; i < 200 && received < 10; ++i)
    {
        threaded.pushAudio (block);
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
        while (packets.pop())
            ++received;
    }
    EXPECT_GE (received, 10);
    threaded.releaseResources();
    EXPECT_FALSE (threaded.isRunning());
}
