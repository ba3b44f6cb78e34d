#pragma once

#include "audio/EncodedPacketQueue.h"
#include "audio/OpusFrameEncoder.h"
#include "audio/WakeUpSemaphore.h"
#include "core/Clock.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

/** Turns the stream copy of the host's audio into 20 ms Opus packets at 48 kHz stereo.

    The host's audio thread only writes into two ring buffers (pushAudio); an encoding thread reads them,
    resamples to 48 kHz when the host runs at another rate, encodes frames and queues the packets for the
    broadcaster. The same thread declares standby after 30 minutes without audio and leaves it as soon as
    audio returns.

    The encoding thread sleeps until there is a whole frame to encode: it tells the audio thread at which
    write count the next frame is complete, and the audio thread posts a wait-free semaphore once when it
    passes that count. While encoding is not active (setEncodingActive) it sleeps throughout and the rings
    only fill. */
class AudioEngine
{
public:
    static constexpr int ringSize = 65536;
    static constexpr int opusSampleRate = 48000;
    static constexpr int maxChunk = 4096;
    /** The longest the encoding thread sleeps without a wake-up, so that the standby timer still runs when
        the host stops calling. */
    static constexpr std::chrono::milliseconds safetyWakeInterval{1000};
    /** The same while not encoding: nothing is due then (no standby timer runs), and both ways out of the
        pause, setEncodingActive and releaseResources, post the wake-up, so this is only a safety net. */
    static constexpr std::chrono::milliseconds pausedWakeInterval{10'000};

    struct Options
    {
        /** Source of the silence and standby timers. */
        Clock* clock = &Clock::system();
        /** When false, prepareToPlay starts no thread and the owner drives runEncodingPass() itself. */
        bool startEncodingThread = true;
    };

    AudioEngine();
    explicit AudioEngine (Options options);
    ~AudioEngine();

    /** Stops, reconfigures for the host's rate, creates the encoder and starts the encoding thread. */
    void prepareToPlay (double sampleRate, int blockSize);

    /** Stops the encoding thread and destroys the encoder. Never call from the encoding thread. */
    void releaseResources();

    /** Audio thread only: copies the block (channel 0 and 1, or channel 0 twice) into the rings. Non-finite
        samples become 0 and the rest is clamped to [-1, +1]. Allocation-free and lock-free. */
    void pushAudio (const juce::AudioBuffer<float>& block) noexcept;

    /** Any thread: the encoding thread applies the new bitrate before its next frame; 0 or less is ignored.
     */
    void setEncoderBitrate (int bitsPerSecond) noexcept;

    /** Any thread: whether the encoding thread encodes (the default) or sleeps; while it sleeps, pushAudio
        writes nothing. When it starts again it begins with the newest audio and a fresh standby timer.
        Without an encoding thread (Options) the owner's own passes read everything, paused or not. */
    void setEncodingActive (bool shouldEncode) noexcept;
    bool isEncodingActive() const noexcept { return encodingActive.load(); }

    /** Whether pushAudio keeps what it is given (the audio thread may skip preparing a block otherwise). */
    bool acceptsAudio() const noexcept
    {
        return ! threaded || encodingActive.load (std::memory_order_relaxed);
    }

    /** Where encoded packets go; may be null. Set before prepareToPlay. */
    void setPacketQueue (EncodedPacketQueue* queue) noexcept { packetQueue = queue; }

    /** Called on the encoding thread when standby starts (true) or ends (false). Set before prepareToPlay. */
    std::function<void (bool)> onStandbyChanged;

    /** One pass of the encoding loop; returns the number of samples per channel consumed. The encoding thread
        calls this in a loop; owners that start no thread call it themselves. */
    int runEncodingPass();

    /** What the encoding thread does when woken: passes until all available audio is consumed, then tells
        the audio thread at which write count to wake it for the next frame. */
    void encodeAvailableAudio();

    /** Sleeps until the audio thread reports a whole frame (or encoding is switched, or the engine stops),
        or until the time-out passes; returns whether a wake-up was taken. */
    bool waitForWork (std::chrono::milliseconds timeout) noexcept { return workReady.waitFor (timeout); }

    bool isRunning() const noexcept { return running.load(); }
    bool isResampling() const noexcept { return resampling; }
    double getResamplingRatio() const noexcept { return ratio; }
    int getPacketCount() const noexcept { return packetCount; }
    bool isInStandby() const noexcept { return standby; }
    std::uint64_t getWriteCount() const noexcept { return writeCount.load(); }
    std::uint64_t getReadCount() const noexcept { return readCount.load(); }

    /** The sample that pushAudio stored at an absolute write position (channel 0 left, 1 right); valid
        until the ring wraps over it. For diagnostics and tests. */
    float sampleAt (int channel, std::uint64_t position) const noexcept
    {
        return (channel == 0 ? leftRing : rightRing)[static_cast<size_t> (position % ringSize)];
    }

    AudioEngine (const AudioEngine&) = delete;
    AudioEngine& operator= (const AudioEngine&) = delete;

private:
    static constexpr std::uint64_t noWakeUp = std::numeric_limits<std::uint64_t>::max();

    void encodingThreadLoop();
    void startFromNewestAudio();
    bool asksForWakeUpAtNextFrame();
    std::uint64_t hostSamplesUntilNextFrame() const;
    void postWakeUpIfDue (std::uint64_t written) noexcept;
    void applyPendingBitrate();
    void consumeChunk (std::uint64_t start, int chunk);
    void resampleInto (std::vector<float>& frames);
    void checkStandby();
    void encodeAccumulatedFrames();

    Clock& clock;
    const bool threaded;

    std::vector<float> leftRing, rightRing;
    std::atomic<std::uint64_t> writeCount{0}; // audio thread
    std::atomic<std::uint64_t> readCount{0};  // encoding thread

    OpusFrameEncoder encoder;
    std::atomic<int> pendingBitrate{0};
    EncodedPacketQueue* packetQueue = nullptr;

    double hostSampleRate = 0.0;
    int hostBlockSize = 0;
    std::atomic<bool> running{false};
    std::atomic<bool> encodingActive{true}; // any thread writes, the encoding thread reads
    std::thread encodingThread;

    WakeUpSemaphore workReady;
    std::atomic<std::uint64_t> wakeUpAtWriteCount{noWakeUp}; // encoding thread writes, audio thread reads
    std::uint64_t lastWakeUpPosted = noWakeUp;               // audio thread

    // Everything below is owned by the encoding thread while it runs.
    std::vector<float> frameAccumulator;
    std::vector<unsigned char> payloadScratch;
    int packetCount = 0;
    std::int64_t lastAudioNanos = 0;
    std::int64_t lastStandbyCheckNanos = 0;
    bool standby = false;

    bool resampling = false;
    double ratio = 1.0;
    juce::LagrangeInterpolator leftInterpolator, rightInterpolator;
    std::vector<float> leftResamplerInput, rightResamplerInput;
    std::vector<float> leftResamplerOutput, rightResamplerOutput;
};
