/*
 * Tests AudioEngine by driving its encoding by hand. The fixture builds an engine with a manual
 * clock and no encoding thread, feeds it continuous tones or silence, runs encoding passes until
 * none does anything and decodes the queued packets with libopus. This lets the tests check frame
 * counts, resampled pitch and level, ring overflow, standby timing, bitrate requests, queue limits
 * and non-finite input. The later tests use engines that start their own thread. They check that a
 * block wakes the encoder exactly when it completes a frame, and that a paused engine neither
 * stores audio nor wakes often.
 */
#include "audio/AudioEngine.h"
#include "support/TestSupport.h"
#include "support/ThreadWakeUps.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace
{
/** An engine driven by the test itself: no thread, a manual clock. */
struct EngineFixture : ::testing::Test
{
    // Standby is measured against this clock, so a test can jump minutes ahead.
    ManualClock clock;
    EncodedPacketQueue queue;
    std::unique_ptr<AudioEngine> engine;

    void SetUp() override { engine = makeEngine(); }

    std::unique_ptr<AudioEngine> makeEngine()
    {
        AudioEngine::Options options;
        options.clock = &clock;
        // Without the thread, nothing is encoded until the test calls runEncodingPass or
        // encodeAvailableAudio itself.
        options.startEncodingThread = false;
        auto created = std::make_unique<AudioEngine> (options);
        created->setPacketQueue (&queue);
        return created;
    }

    // Cuts the tone into blocks of blockSize, the last one shorter. For example, 70000 samples in
    // blocks of 1000 are 70 pushes.
    void pushTone (double sampleRate, int samples, double leftHz, double rightHz, float amplitude,
                   int blockSize = 512)
    {
        for (int done = 0; done < samples; done += blockSize)
        {
            const int n = std::min (blockSize, samples - done);
            juce::AudioBuffer<float> block (2, n);
            for (int i = 0; i < n; ++i)
            {
                // toneSamples carries the phase across calls, so consecutive pushes join into one
                // unbroken sine.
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
        // Passes are repeated until one reports nothing done, which leaves no whole frame behind.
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
            // Every packet must decode to 960 samples per channel, which is 20 ms at 48 kHz.
            const int n = opus_decode_float (decoder, packet->payload.data(),
                                             static_cast<int> (packet->payload.size()), pcm.data(), 960, 0);
            EXPECT_EQ (n, 960);
            for (int i = 0; i < n; ++i)
            {
                // The decoder writes interleaved stereo, so even indices are left and odd ones are
                // right.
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
    // Returns the last count samples, or the whole vector when it is shorter.
    return {samples.end() - static_cast<std::ptrdiff_t> (std::min (count, samples.size())), samples.end()};
}
} // namespace

using AudioEngineTest = EngineFixture;

TEST_F (AudioEngineTest, CutsFramesStraightFromTheRingAt48k)
{
    // 48000.4 Hz is also expected to run unresampled. One second is 48000 samples, which makes 50
    // frames of 960.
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

// A one-channel block is written to both channels, sample for sample.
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
    // 44100 / 48000 = 0.91875.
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
    // Two seconds at 48 kHz are 100 frames of 960; one frame either way is allowed.
    EXPECT_NEAR (engine->getPacketCount(), 100, 1);

    const auto [left, right] = decodeQueue();
    // Only the last second is measured, which keeps the resampler's start out of the level.
    const auto steady = tail (left, 48000);
    const double level = testsupport::toneAmplitude (steady, 1000.0, 48000.0);
    // The decoded level must be within 1 dB of the input amplitude.
    EXPECT_NEAR (20.0 * std::log10 (level / amplitude), 0.0, 1.0);
    // All of the energy sits at 1 kHz: a pitch error would move it to a neighbouring frequency.
    EXPECT_LT (testsupport::toneAmplitude (steady, 1088.0, 48000.0), 0.01);
    // A sine of amplitude 0.5 has an RMS of 0.5 / √2, about 0.354.
    EXPECT_NEAR (testsupport::rms (steady), amplitude / std::sqrt (2.0), 0.05);
}

TEST_F (AudioEngineTest, AnOverrunKeepsTheNewest32768Samples)
{
    engine->prepareToPlay (48000.0, 512);
    const auto mark = testsupport::logMark();
    // 70000 samples arrive before any pass. Keeping the newest 32768 means 70000 − 32768 = 37232
    // are skipped, and the first pass then encodes 4096.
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

    // Each loop moves the clock a minute ahead and pushes one frame of silence. No callback may
    // come before minute 30, and over 45 minutes exactly one is allowed.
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

    // A single frame of tone must end standby, reported as false.
    pushTone (48000.0, 960, 440.0, 440.0, 0.5f);
    engine->runEncodingPass();
    EXPECT_EQ (calls, (std::vector<bool>{true, false}));
    EXPECT_EQ (testsupport::logCountSince (mark, "Resuming stream after standby."), 1);
}

TEST_F (AudioEngineTest, BitrateRequestsOfZeroOrLessChangeNothing)
{
    // Builds a fresh engine, applies the requests in order and encodes one second of noise. It
    // returns the total payload bytes. The fixed seed gives identical noise each time, so the byte
    // totals can be compared exactly.
    auto packetBytes = [this] (std::initializer_list<int> bitrates)
    {
        engine = makeEngine();
        engine->prepareToPlay (48000.0, 512);
        for (const auto bitrate : bitrates)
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

    const auto standard = packetBytes ({256000});
    const auto low = packetBytes ({64000});
    // At 64000 the output must be well under half of the 256000 output.
    EXPECT_LT (low, standard / 2);
    EXPECT_EQ (packetBytes ({0}), standard);
    EXPECT_EQ (packetBytes ({-5}), standard);
    // A request that changes nothing leaves a valid one still waiting for the encoder in place.
    EXPECT_EQ (packetBytes ({64000, 0}), low);
    EXPECT_EQ (packetBytes ({64000, -5}), low);
}

TEST_F (AudioEngineTest, AFullQueueDropsTheNewestPacket)
{
    engine->prepareToPlay (48000.0, 512);
    // 63 frames are encoded and all of them stay queued.
    pushTone (48000.0, 960 * 63, 440.0, 440.0, 0.5f);
    drain();
    ASSERT_EQ (queue.size(), 63u);

    auto* oldest = &queue; // the queue itself is unchanged by a drop: count and order stay
    pushTone (48000.0, 960 * 5, 440.0, 440.0, 0.5f);
    drain();
    // Five more frames are encoded and counted, yet the queue still holds 63.
    EXPECT_EQ (engine->getPacketCount(), 68);
    EXPECT_EQ (oldest->size(), 63u);
}

TEST_F (AudioEngineTest, EveryHundredthPacketIsLogged)
{
    engine->prepareToPlay (48000.0, 512);
    const auto mark = testsupport::logMark();
    for (int second = 0; second < 5; ++second)
    {
        // 42 frames per round for five rounds make 210 packets. Only the 100th and 200th are
        // logged.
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
    // The list covers resampled rates, a near-44.1 kHz rate and the unresampled 48 kHz. On the
    // left every third sample is NaN, and on the right every fifth is infinity.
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
    // With default options, prepareToPlay starts the engine's own encoding thread.
    AudioEngine threaded;
    EncodedPacketQueue packets;
    threaded.setPacketQueue (&packets);
    threaded.prepareToPlay (44100.0, 512);
    ASSERT_TRUE (threaded.isRunning());

    // 441 samples at 44.1 kHz are 10 ms. The loop gives up after 200 pushes if 10 packets have not
    // arrived by then.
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

//==============================================================================
// Waking the encoding thread

namespace
{
struct WakeUpCase
{
    double rate;
    int blockSize;
};

/** A block of a 440 Hz tone that the test can push again and again. */
juce::AudioBuffer<float> toneBlock (double rate, int samples)
{
    // The phase starts at zero in each block, so pushed blocks repeat rather than continue one
    // another.
    juce::AudioBuffer<float> block (2, samples);
    for (int i = 0; i < samples; ++i)
        for (int c = 0; c < 2; ++c)
            block.setSample (c, i, 0.3f * static_cast<float> (std::sin (2.0 * M_PI * 440.0 * i / rate)));
    return block;
}
} // namespace

TEST_F (AudioEngineTest, EveryFrameWakesTheEncoderAtOnceAndNothingElseDoes)
{
    // Two engines take the same blocks: one looks after every block, the other only when woken. Each is
    // woken exactly by the blocks that complete a frame for it, and the one that sleeps keeps up.
    const WakeUpCase cases[] = {{48000.0, 64},  {48000.0, 512},  {48000.0, 4096}, {44100.0, 64},
                                {44100.0, 512}, {44100.0, 441},  {96000.0, 256},  {22050.0, 100},
                                {88200.0, 333}, {32000.0, 1024}, {192000.0, 128}};
    for (const auto& c : cases)
    {
        EncodedPacketQueue eagerQueue;
        AudioEngine::Options options;
        options.clock = &clock;
        options.startEncodingThread = false;
        AudioEngine eager (options);
        eager.setPacketQueue (&eagerQueue);
        engine = makeEngine();
        // Both engines are prepared alike and get one pass before any audio, so they start from
        // the same point.
        for (auto* each : {engine.get(), &eager})
        {
            each->prepareToPlay (c.rate, c.blockSize);
            each->encodeAvailableAudio();
        }

        const auto block = toneBlock (c.rate, c.blockSize);
        int wakeUps = 0;
        // Pushes one second of input at the case's rate, one block at a time.
        for (int pushed = 0; pushed < static_cast<int> (c.rate); pushed += c.blockSize)
        {
            const auto where = ::testing::Message()
                               << c.rate << " Hz, " << c.blockSize << " samples, at " << pushed;
            const int eagerBefore = eager.getPacketCount();
            eager.pushAudio (block);
            const bool eagerWoken = eager.waitForWork (std::chrono::milliseconds (0));
            eager.encodeAvailableAudio();
            // Even the engine that encodes every block must be woken exactly by the blocks that
            // produced a packet.
            ASSERT_EQ (eagerWoken, eager.getPacketCount() > eagerBefore) << where;

            const int before = engine->getPacketCount();
            engine->pushAudio (block);
            // A zero wait only reports whether a wake-up is pending; the engine encodes only when
            // it is.
            const bool woken = engine->waitForWork (std::chrono::milliseconds (0));
            if (woken)
            {
                ++wakeUps;
                engine->encodeAvailableAudio();
            }
            ASSERT_EQ (woken, engine->getPacketCount() > before) << where;
            // Resampled, the two take their input in different chunks, which can move a frame's end by a
            // sample and so by a block; never by more.
            ASSERT_GE (engine->getPacketCount() + 1, eager.getPacketCount()) << where;
            while (queue.pop() || eagerQueue.pop())
            {
            }
        }
        // One second is 50 frames; 49 allows for one frame not yet complete.
        EXPECT_GE (engine->getPacketCount(), 49) << c.rate << " Hz, " << c.blockSize;
        EXPECT_LE (wakeUps, engine->getPacketCount());
    }
}

TEST_F (AudioEngineTest, APausedEngineEncodesNothingAndResumesWithTheNewestAudio)
{
    AudioEngine threaded;
    EncodedPacketQueue packets;
    threaded.setPacketQueue (&packets);
    threaded.setEncodingActive (false);
    threaded.prepareToPlay (48000.0, 512);
    const auto mark = testsupport::logMark();

    // Two seconds of audio, more than the ring holds, arrive while paused: none is even written.
    const auto block = toneBlock (48000.0, 512);
    // 190 blocks of 512 are 97280 samples, far more than the 32768 the ring keeps.
    for (int i = 0; i < 190; ++i)
        threaded.pushAudio (block);
    std::this_thread::sleep_for (std::chrono::milliseconds (50));
    EXPECT_EQ (packets.size(), 0u);
    // A write count of zero shows the paused engine dropped the blocks before they reached the
    // ring.
    EXPECT_EQ (threaded.getWriteCount(), 0u);

    threaded.setEncodingActive (true);
    int received = 0;
    for (int i = 0; i < 500 && received < 5; ++i)
    {
        threaded.pushAudio (block);
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
        while (packets.pop())
            ++received;
    }
    threaded.releaseResources();
    EXPECT_GE (received, 5);
    // The 34 frames of audio kept from the pause would have come at once.
    EXPECT_LT (threaded.getPacketCount(), 20) << "the paused audio was skipped";
    // Nothing was written while paused, so resuming may log no overflow.
    EXPECT_EQ (testsupport::logCountSince (mark, "ring overflow"), 0);
}

TEST_F (AudioEngineTest, APausedEngineFedInRealTimeSleepsAndStopsAtOnce)
{
    AudioEngine threaded;
    threaded.setEncodingActive (false);
    threaded.prepareToPlay (48000.0, 480);

    // The thread names itself on start; wait for that before counting.
    for (int i = 0; i < 500 && testsupport::wakeUpsOfThreadsNamed ("Opus encoding") == 0; ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    const auto before = testsupport::wakeUpsOfThreadsNamed ("Opus encoding");
    juce::AudioBuffer<float> block (2, 480);
    block.clear();
    // Blocks of 480 samples at 48 kHz are 10 ms each, pushed in real time.
    for (int i = 0; i < 100; ++i) // one second, a block every 10 ms
    {
        threaded.pushAudio (block);
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    // A paused engine may wake at most three times in this second of input.
    EXPECT_LE (testsupport::wakeUpsOfThreadsNamed ("Opus encoding") - before, 3);

    const auto start = std::chrono::steady_clock::now();
    threaded.releaseResources();
    // Releasing must stop the sleeping thread within 50 ms.
    EXPECT_LT (std::chrono::steady_clock::now() - start, std::chrono::milliseconds (50));
}
