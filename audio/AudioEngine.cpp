/*
 * Moves the host's stereo audio from the audio thread to an encoding thread and turns it into Opus
 * packets. pushAudio cleans each block into two 65536-sample rings and advances a 64-bit write
 * count. The encoding thread advances a read count and copies chunks into an interleaved frame
 * accumulator, either directly or through two Lagrange interpolators when the host rate is not 48
 * kHz. It then encodes every whole frame into the packet queue. The threads share only the counts,
 * the rings, a published wake-up count and a semaphore: the encoding thread names the write count
 * that completes its next frame, and the audio thread posts once on passing it.
 */
#include "audio/AudioEngine.h"

#include "core/Log.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace
{
constexpr std::int64_t nanosPerSecond = 1'000'000'000;
// The standby test runs at most once per 60 s of the monotonic clock.
constexpr std::int64_t standbyCheckIntervalNanos = 60 * nanosPerSecond;
// 1800 s, that is 30 minutes, without a chunk above the silence threshold starts standby.
constexpr std::int64_t silenceBeforeStandbyNanos = 1800 * nanosPerSecond;
constexpr double silenceThresholdRms = 0.001;
// The interpolators are run only on at least 128 queued input samples, and 6 samples are
// subtracted from the queue before the output count is reckoned.
constexpr int resamplerMinimumInput = 128;
constexpr int resamplerMargin = 6;
// After a ring overflow only the newest 32768 samples per channel, half the ring, are kept.
constexpr std::uint64_t overrunKeepSamples = 32768;

// Non-finite samples become 0, the rest is clamped to [-1, +1]. Written without branches so that the
// compiler can vectorise it: this runs on the audio thread for every sample.
inline void cleanInto (float* destination, const float* source, int count) noexcept
{
    for (int i = 0; i < count; ++i)
    {
        const float x = source[i];
        const float clamped = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
        // NaN and both infinities fail this comparison and are written as 0; every finite value
        // keeps its clamped form.
        destination[i] = std::abs (x) <= std::numeric_limits<float>::max() ? clamped : 0.0f;
    }
}

// Cleans one interpolator output in place; returns false when it held a non-finite sample.
bool cleanResamplerOutput (std::vector<float>& samples, int count)
{
    bool allFinite = true;
    for (int i = 0; i < count; ++i)
    {
        auto& x = samples[static_cast<size_t> (i)];
        if (! std::isfinite (x))
        {
            x = 0.0f;
            allFinite = false;
        }
        else
        {
            x = std::clamp (x, -1.0f, 1.0f);
        }
    }
    return allFinite;
}

void dropFront (std::vector<float>& samples, std::size_t count)
{
    // Clamped so that asking for more than the vector holds empties it instead of running past its
    // end.
    count = std::min (count, samples.size());
    samples.erase (samples.begin(), samples.begin() + static_cast<std::ptrdiff_t> (count));
}
} // namespace

AudioEngine::AudioEngine() : AudioEngine (Options{}) {}

AudioEngine::AudioEngine (Options options)
    : clock (*options.clock), threaded (options.startEncodingThread), leftRing (ringSize, 0.0f),
      rightRing (ringSize, 0.0f)
{
}

AudioEngine::~AudioEngine()
{
    releaseResources();
}

void AudioEngine::prepareToPlay (double sampleRate, int blockSize)
{
    // Joins any thread of an earlier preparation before the state below is reset under it.
    releaseResources();

    hostSampleRate = sampleRate;
    hostBlockSize = blockSize;
    // Both counts restart at 0, so nothing written before this call counts as available.
    writeCount = 0;
    readCount = 0;
    // With no wake-up count published and none recorded as posted, the audio thread posts nothing
    // until the encoding thread asks.
    wakeUpAtWriteCount = noWakeUp;
    lastWakeUpPosted = noWakeUp;

    // Rates within 0.5 Hz of 48000 count as 48 kHz; otherwise ratio is host samples per Opus
    // sample, e.g. 96000 / 48000 = 2.0.
    resampling = std::abs (sampleRate - opusSampleRate) > 0.5;
    ratio = resampling ? sampleRate / opusSampleRate : 1.0;
    leftInterpolator.reset();
    rightInterpolator.reset();

    if (resampling)
        logMessage ("AudioEngine: DAW rate " + juce::String (sampleRate) +
                    " Hz, resampling to 48000 Hz for Opus (ratio=" + juce::String (ratio) + ")");

    // On failure the engine stays stopped: running is still false from releaseResources and no
    // thread starts.
    if (! encoder.create (opusSampleRate, 2))
    {
        logError ("AudioEngine: Opus encoder init failed");
        return;
    }

    frameAccumulator.clear();
    // Room for one chunk plus two frames of interleaved stereo, e.g. 2 × (4096 + 2 × 960) = 12032
    // floats, reserved before the encoding thread starts.
    frameAccumulator.reserve (static_cast<size_t> (2 * (maxChunk + 2 * encoder.getFrameSize())));
    payloadScratch.reserve (OpusFrameEncoder::maxPacketBytes);
    leftResamplerInput.clear();
    rightResamplerInput.clear();
    packetCount = 0;
    // Silence is counted from here, so standby cannot start until 30 minutes after preparation.
    lastAudioNanos = clock.monotonicNanos();
    lastStandbyCheckNanos = lastAudioNanos;
    running = true;

    if (threaded)
        encodingThread = std::thread ([this] { encodingThreadLoop(); });

    logMessage (juce::String::fromUTF8 (
        "AudioEngine::prepareToPlay complete \xe2\x80\x94 running=true, ring buffers ready"));
}

void AudioEngine::releaseResources()
{
    // Cleared before the post so that the woken thread leaves its loop instead of waiting again;
    // the post ends either of its waits at once.
    running = false;
    if (encodingThread.joinable())
    {
        workReady.post();
        encodingThread.join();
    }
    encoder.destroy();
}

void AudioEngine::pushAudio (const juce::AudioBuffer<float>& block) noexcept
{
    // A paused encoding thread reads nothing, so nothing is written for it; an owner that drives the
    // passes itself is always the reader.
    const int n = block.getNumSamples();
    // Also skips empty blocks and blocks without channels.
    if (leftRing.empty() || n <= 0 || block.getNumChannels() <= 0 ||
        (threaded && ! encodingActive.load (std::memory_order_relaxed)))
        return;

    const float* left = block.getReadPointer (0);
    // A mono block is written to both rings.
    const float* right = block.getNumChannels() >= 2 ? block.getReadPointer (1) : left;
    // Relaxed is enough here because only this thread writes the count.
    const auto start = writeCount.load (std::memory_order_relaxed);

    // At most two contiguous runs: up to the ring's end, then from its start.
    int done = 0;
    while (done < n)
    {
        const auto index = static_cast<size_t> ((start + static_cast<std::uint64_t> (done)) % ringSize);
        // Example: start index 65000 and n 1024 give a run of 536 up to the ring's end, then 488
        // from index 0.
        const int run = std::min (n - done, ringSize - static_cast<int> (index));
        cleanInto (leftRing.data() + index, left + done, run);
        cleanInto (rightRing.data() + index, right + done, run);
        done += run;
    }

    const auto written = start + static_cast<std::uint64_t> (n);
    // Sequentially consistent with the encoding thread's store of its wake-up count and load of this one:
    // either this thread sees the new wake-up count, or that thread sees these samples and does not sleep.
    writeCount.store (written, std::memory_order_seq_cst);
    postWakeUpIfDue (written);
}

void AudioEngine::postWakeUpIfDue (std::uint64_t written) noexcept
{
    const auto wakeUpAt = wakeUpAtWriteCount.load (std::memory_order_seq_cst);
    // Posts at most once per published count, however many blocks pass it; noWakeUp is the largest
    // uint64, so no real write count reaches it.
    if (written >= wakeUpAt && wakeUpAt != lastWakeUpPosted)
    {
        lastWakeUpPosted = wakeUpAt;
        workReady.post();
    }
}

void AudioEngine::setEncodingActive (bool shouldEncode) noexcept
{
    encodingActive.store (shouldEncode);
    // Posted so that a paused thread notices the change at once instead of after up to 10 s.
    workReady.post();
}

void AudioEngine::setEncoderBitrate (int bitsPerSecond) noexcept
{
    // 0 marks the slot empty, so storing it would erase a valid request the encoder has not yet taken.
    if (bitsPerSecond <= 0)
        return;
    // A later request overwrites one not yet applied; only the newest reaches the encoder.
    pendingBitrate.store (bitsPerSecond);
}

void AudioEngine::encodingThreadLoop()
{
    juce::Thread::setCurrentThreadName ("Opus encoding");
    lastStandbyCheckNanos = clock.monotonicNanos();
    bool paused = false;

    while (running.load())
    {
        if (! encodingActive.load())
        {
            paused = true;
            // Withdraws the wake-up request so that the audio thread stops posting while nothing
            // reads.
            wakeUpAtWriteCount.store (noWakeUp);
            workReady.waitFor (pausedWakeInterval);
            continue;
        }
        // Only the first active round after a pause drops the audio buffered before it.
        if (std::exchange (paused, false))
            startFromNewestAudio();

        encodeAvailableAudio();
        // Sleeps until the frame-complete post, or at most 1 s so that checkStandby still runs
        // when no audio arrives.
        waitForWork (safetyWakeInterval);
    }
}

void AudioEngine::encodeAvailableAudio()
{
    // Passes run until one finds nothing to read. The outer loop repeats when the writer had
    // already passed the newly published count, because blocks written before it was published
    // brought no post for it.
    do
    {
        while (running.load() && runEncodingPass() > 0)
        {
        }
    } while (running.load() && ! asksForWakeUpAtNextFrame());
}

void AudioEngine::startFromNewestAudio()
{
    // Skips everything written while paused: reading resumes at the current write count.
    readCount.store (writeCount.load (std::memory_order_acquire), std::memory_order_release);
    frameAccumulator.clear();
    leftResamplerInput.clear();
    rightResamplerInput.clear();
    leftInterpolator.reset();
    rightInterpolator.reset();

    // Silence before the pause does not count towards standby, and a standby of the last run is over: the
    // owner starts its own standby state afresh with encoding.
    lastAudioNanos = clock.monotonicNanos();
    lastStandbyCheckNanos = lastAudioNanos;
    standby = false;
}

bool AudioEngine::asksForWakeUpAtNextFrame()
{
    // Example without resampling: 300 samples per channel accumulated of a 960-sample frame ask
    // for a wake-up 660 samples past the read count.
    const auto wakeUpAt = readCount.load (std::memory_order_relaxed) + hostSamplesUntilNextFrame();
    wakeUpAtWriteCount.store (wakeUpAt, std::memory_order_seq_cst);
    // True means the frame is not yet written, so the caller may sleep.
    return writeCount.load (std::memory_order_seq_cst) < wakeUpAt;
}

std::uint64_t AudioEngine::hostSamplesUntilNextFrame() const
{
    const auto frameSamples = static_cast<std::size_t> (encoder.getFrameSize());
    const auto accumulated = frameAccumulator.size() / 2;
    // With a whole frame or more already waiting, 1 sample is asked for, so the next write wakes
    // the thread.
    const auto missing = accumulated < frameSamples ? frameSamples - accumulated : std::size_t{1};
    if (! resampling)
        return missing;

    // The interpolators run only on a minimum of input and always keep a margin of it back: the least input
    // that gives the missing output, reckoned as resampleInto reckons its output count.
    auto needed =
        std::max (static_cast<std::size_t> (resamplerMinimumInput),
                  static_cast<std::size_t> (static_cast<double> (missing) * ratio) + resamplerMargin);
    // Raises the estimate until the same integer division as in resampleInto yields the missing
    // count. Example at ratio 2.0 with 960 missing: 1920 + 6 = 1926, and (1926 − 6) / 2 = 960, so
    // 1926 host samples are needed.
    while (static_cast<int> ((static_cast<double> (needed) - resamplerMargin) / ratio) <
           static_cast<int> (missing))
        ++needed;

    const auto buffered = std::min (leftResamplerInput.size(), rightResamplerInput.size());
    // Input already queued for the interpolators is subtracted, using the shorter of the two
    // queues.
    return needed > buffered ? needed - buffered : 1;
}

int AudioEngine::runEncodingPass()
{
    applyPendingBitrate();

    const auto written = writeCount.load (std::memory_order_acquire);
    auto available = written - readCount.load (std::memory_order_relaxed);

    // More unread samples than the ring holds means unread ones were overwritten; reading jumps to
    // the newest 32768.
    if (available > static_cast<std::uint64_t> (ringSize))
    {
        logMessage ("AudioEngine: ring overflow, skipping " + juce::String (available - overrunKeepSamples) +
                    " samples");
        readCount.store (written - overrunKeepSamples, std::memory_order_relaxed);
        available = overrunKeepSamples;

        // The interpolators' history no longer joins the new read position, so it and their queued
        // input are dropped.
        if (resampling)
        {
            leftInterpolator.reset();
            rightInterpolator.reset();
            leftResamplerInput.clear();
            rightResamplerInput.clear();
        }
    }

    // At most 4096 samples per channel per pass, which bounds the work of one pass.
    const int chunk = static_cast<int> (std::min<std::uint64_t> (available, maxChunk));
    if (chunk > 0)
        consumeChunk (readCount.load (std::memory_order_relaxed), chunk);

    // Both run even when nothing was read, so standby is still checked on the 1 s safety wake-ups.
    checkStandby();
    encodeAccumulatedFrames();
    return chunk;
}

void AudioEngine::applyPendingBitrate()
{
    // Taking the slot and leaving 0 applies each request once.
    const auto bitrate = pendingBitrate.exchange (0);
    if (bitrate > 0)
        encoder.setBitrate (bitrate);
}

void AudioEngine::consumeChunk (std::uint64_t start, int chunk)
{
    double sumOfSquares = 0.0;
    for (int i = 0; i < chunk; ++i)
    {
        const auto index = static_cast<size_t> ((start + static_cast<std::uint64_t> (i)) % ringSize);
        const double l = leftRing[index], r = rightRing[index];
        sumOfSquares += l * l + r * r;
    }

    // RMS over both channels; runEncodingPass calls this only with chunk above 0, so the division
    // is defined. Any chunk above 0.001 resets the silence timer.
    if (std::sqrt (sumOfSquares / (2.0 * chunk)) > silenceThresholdRms)
    {
        lastAudioNanos = clock.monotonicNanos();
        // Standby changes only while a callback is set, so without one it neither starts nor ends.
        if (standby && onStandbyChanged)
        {
            standby = false;
            onStandbyChanged (false);
            logMessage ("Resuming stream after standby.");
        }
    }

    // Without resampling the samples go straight into the accumulator, interleaved left then
    // right.
    if (! resampling)
    {
        for (int i = 0; i < chunk; ++i)
        {
            const auto index = static_cast<size_t> ((start + static_cast<std::uint64_t> (i)) % ringSize);
            frameAccumulator.push_back (leftRing[index]);
            frameAccumulator.push_back (rightRing[index]);
        }
    }
    else
    {
        for (int i = 0; i < chunk; ++i)
        {
            const auto index = static_cast<size_t> ((start + static_cast<std::uint64_t> (i)) % ringSize);
            leftResamplerInput.push_back (leftRing[index]);
            rightResamplerInput.push_back (rightRing[index]);
        }
        // Resampled output is appended, interleaved the same way.
        resampleInto (frameAccumulator);
    }

    // The read count advances only after the chunk has been copied out of the rings.
    readCount.store (start + static_cast<std::uint64_t> (chunk), std::memory_order_release);
}

void AudioEngine::resampleInto (std::vector<float>& frames)
{
    for (;;)
    {
        // Each round converts what the shorter queue holds less the margin, then repeats on the
        // input the interpolators left unused.
        const auto shorter = std::min (leftResamplerInput.size(), rightResamplerInput.size());
        if (shorter < static_cast<size_t> (resamplerMinimumInput))
            return;

        // Example at ratio 2.0 with 4096 queued: (4096 − 6) / 2 = 2045 output samples.
        const int out = static_cast<int> ((static_cast<double> (shorter) - resamplerMargin) / ratio);
        if (out <= 0)
            return;

        leftResamplerOutput.resize (static_cast<size_t> (out));
        rightResamplerOutput.resize (static_cast<size_t> (out));

        auto usedLeft =
            leftInterpolator.process (ratio, leftResamplerInput.data(), leftResamplerOutput.data(), out,
                                      static_cast<int> (leftResamplerInput.size()), 0);
        auto usedRight =
            rightInterpolator.process (ratio, rightResamplerInput.data(), rightResamplerOutput.data(), out,
                                       static_cast<int> (rightResamplerInput.size()), 0);
        // Clamped to the queue size so that dropFront removes only samples that exist.
        usedLeft = std::clamp (usedLeft, 0, static_cast<int> (leftResamplerInput.size()));
        usedRight = std::clamp (usedRight, 0, static_cast<int> (rightResamplerInput.size()));

        // A non-finite output means the interpolator's history is poisoned: start that channel afresh.
        if (! cleanResamplerOutput (leftResamplerOutput, out))
        {
            leftInterpolator.reset();
            leftResamplerInput.clear();
            usedLeft = 0;
        }
        if (! cleanResamplerOutput (rightResamplerOutput, out))
        {
            rightInterpolator.reset();
            rightResamplerInput.clear();
            usedRight = 0;
        }

        for (int i = 0; i < out; ++i)
        {
            frames.push_back (leftResamplerOutput[static_cast<size_t> (i)]);
            frames.push_back (rightResamplerOutput[static_cast<size_t> (i)]);
        }

        // Unused input stays at the front for the next round; after a channel reset above, nothing
        // more is dropped.
        dropFront (leftResamplerInput, static_cast<size_t> (usedLeft));
        dropFront (rightResamplerInput, static_cast<size_t> (usedRight));
    }
}

void AudioEngine::checkStandby()
{
    const auto now = clock.monotonicNanos();
    if (now - lastStandbyCheckNanos < standbyCheckIntervalNanos)
        return;

    lastStandbyCheckNanos = now;
    if (! standby && now - lastAudioNanos >= silenceBeforeStandbyNanos && onStandbyChanged)
    {
        standby = true;
        onStandbyChanged (true);
        logMessage ("Auto-Standby: no audio for 30 min. RTP paused.");
    }
}

void AudioEngine::encodeAccumulatedFrames()
{
    // At 48 kHz stereo 960 × 2 = 1920 floats per frame; 0 while no encoder exists, which ends the
    // call.
    const auto frameFloats = static_cast<size_t> (encoder.getFrameSize() * encoder.getChannels());
    if (frameFloats == 0)
        return;

    size_t consumed = 0;
    // Every whole frame is encoded; a partial one stays for the next pass.
    while (encoder.hasEncoder() && frameAccumulator.size() - consumed >= frameFloats)
    {
        if (encoder.encode (frameAccumulator.data() + consumed, static_cast<int> (frameFloats),
                            payloadScratch))
        {
            ++packetCount;
            // At 20 ms per frame this logs about every 2 s.
            if (packetCount % 100 == 0)
                logMessage ("Opus: " + juce::String (packetCount) + " packets encoded");

            if (packetQueue != nullptr)
            {
                auto packet = std::make_unique<EncodedPacket>();
                packet->payload.assign (payloadScratch.begin(), payloadScratch.end());
                // A full queue destroys this packet and returns false, which is not checked here.
                packetQueue->push (std::move (packet));
            }
        }
        else
        {
            logError ("Opus encode error in encoding thread");
        }
        // A failed frame is still consumed, so one bad frame cannot stall the accumulator.
        consumed += frameFloats;
    }

    // One erase for all encoded frames instead of one per frame.
    dropFront (frameAccumulator, consumed);
}
