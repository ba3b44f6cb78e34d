/*
 * Runs the plugin's audio processor, which wires a signalling client, a WebRTC manager and the
 * audio engine together through a shared packet queue. On the audio thread, processBlock copies
 * the stereo input, with gain and mute applied, into the engine in scratch-sized chunks while the
 * engine accepts audio, and otherwise only meters the input. A speed detector compares audio time
 * with the monotonic clock to spot offline rendering, and skips streaming while it lasts. Other
 * threads request the connection beep through an atomic timestamp, which the audio thread
 * consumes, then renders and mixes into the output. Saved state goes through PluginState, and the
 * destructor stops the workers before it frees the objects they use.
 */
#include "core/PluginProcessor.h"

#include "core/Log.h"
#include "core/PluginState.h"
#include "ui/PluginEditor.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

namespace
{
// The scratch buffer holds at least this many samples per channel, even when the host announces
// smaller blocks.
constexpr int minimumScratchSamples = 8192;
// At 48 kHz this gives 8640 samples, split into two tones of 4320 samples each.
constexpr double beepSeconds = 0.18;
constexpr float beepAmplitude = 0.25f;
// If the audio thread sees a request more than this many monotonic milliseconds after it was made,
// the request is dropped, so the beep never sounds long after its event.
constexpr std::int64_t beepMaximumWaitMs = 2000;

// call_once runs curl_global_init a single time, even when several processor instances are built
// at once on different threads.
void initialiseCurlOncePerProcess()
{
    static std::once_flag once;
    std::call_once (once, [] { curl_global_init (CURL_GLOBAL_ALL); });
}

// Rises linearly over the first 5% of the segment, holds at 1 until 35%, then falls as a square to
// 0 at the end. For a segment of 4320: position 108 gives x 0.025 and 0.5; position 3240 gives x
// 0.75, fall 0.385 and about 0.148. A segment shorter than 1 yields silence.
float envelopeAt (int position, int segmentLength) noexcept
{
    if (segmentLength < 1)
        return 0.0f;

    const auto x = static_cast<double> (position) / segmentLength;
    if (x < 0.05)
        return static_cast<float> (x / 0.05);
    if (x < 0.35)
        return 1.0f;
    const auto fall = (1.0 - x) / 0.65;
    return static_cast<float> (fall * fall);
}
} // namespace

OrvanepelkoAudioProcessor::OrvanepelkoAudioProcessor() : OrvanepelkoAudioProcessor (Options{}) {}

// A non-empty environment value wins over the compiled-in address. Trailing slashes are trimmed in
// both cases, so callers can append paths that start with "/".
juce::String OrvanepelkoAudioProcessor::defaultServiceUrl()
{
    // Self-hosting and tests point an unchanged build at another service through the environment.
    if (const auto* fromEnvironment = std::getenv ("ORVANE_SERVICE_URL");
        fromEnvironment != nullptr && *fromEnvironment != 0)
        return juce::String::fromUTF8 (fromEnvironment).trimCharactersAtEnd ("/");
    return juce::String (ORVANE_SERVICE_URL).trimCharactersAtEnd ("/");
}

// The Clock member must be a reference, because Clock is abstract, so options.clock must point to
// a clock that outlives the processor.
OrvanepelkoAudioProcessor::OrvanepelkoAudioProcessor (Options options)
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      clock (*options.clock),
      serviceBaseUrl (options.serviceUrl.isNotEmpty() ? options.serviceUrl.trimCharactersAtEnd ("/")
                                                      : defaultServiceUrl()),
      audioEngine (options.engine)
{
    // curl is set up before the signalling client and the version check are created.
    initialiseCurlOncePerProcess();
    logMessage (describeForLogHeader());

    // The manager keeps the signalling client it is given, so the signalling client is built first
    // here, and the destructor resets it last.
    signalling = std::make_unique<SignalingClient> (serviceBaseUrl, options.signalling);
    webrtc = std::make_unique<WebRTCManager> (*signalling, options.webrtc);
    // The engine gets the queue and the manager reads it through encodedPackets. Both must stop
    // before the queue member is destroyed.
    audioEngine.setPacketQueue (&packetQueue);
    // An instance that does not stream costs nothing: the engine encodes only during a session.
    audioEngine.setEncodingActive (false);
    webrtc->encodedPackets = &packetQueue;

    // The host description picks the default lock options, unless the caller supplies options of
    // its own.
    const auto hostDescription = juce::String (juce::PluginHostType().getHostDescription());
    streamingLock = std::make_unique<StreamingLock> (
        options.lock ? *options.lock : StreamingLock::defaultOptions (hostDescription));
    identity = std::make_unique<StudioIdentity> (options.identity ? *options.identity
                                                                  : StudioIdentity::defaultOptions());
    beforeAsynchronousTeardown = std::move (options.beforeAsynchronousTeardown);

    // The callbacks are installed before the studio id is loaded and the version check starts.
    installCallbacks();
    identity->loadOrCreateStudioId();
    startVersionCheck (std::move (options.versionCheck));
}

OrvanepelkoAudioProcessor::~OrvanepelkoAudioProcessor()
{
    // shuttingDown is set and alive is cleared before anything else. A version answer still queued
    // on the message thread then sees false and does not touch the processor.
    shuttingDown = true;
    alive->store (false);
    // The flag aborts a version request in flight and the reset wakes the wait between checks, so this
    // returns at once.
    versionCheck.reset();

    // The teardown thread that streaming may start is joined before the claim is released and the
    // members it uses go away.
    stopStreaming (2, false);
    if (teardownThread.joinable())
        teardownThread.join();
    releaseClaim();

    // The engine's encoding thread and the manager's send loop must stop before the queue goes away; the
    // manager goes before the signalling client it uses.
    audioEngine.releaseResources();
    webrtc.reset();
    signalling.reset();
}

// The deliver lambda keeps its own shared copy of the alive flag. That flag outlives the
// processor, so the posted call can test it safely after the destructor has run.
void OrvanepelkoAudioProcessor::startVersionCheck (VersionCheck::Options checkOptions)
{
    // The worker thread only posts; the answer is applied on the message thread unless the processor has
    // started to go away by then.
    auto deliver = [this, stillAlive = alive] (const VersionAnswer& answer)
    {
        juce::MessageManager::callAsync (
            [this, stillAlive, answer]
            {
                if (stillAlive->load())
                    applyVersionAnswer (answer);
            });
    };
    versionCheck = std::make_unique<VersionCheck> (serviceBaseUrl, std::move (checkOptions), shuttingDown,
                                                   std::move (deliver));
}

// Builds one header line with the version, operating system, device, host and plugin format. It is
// the first line every instance writes.
juce::String OrvanepelkoAudioProcessor::describeForLogHeader() const
{
    return "=== Orvane PELKO v" + juce::String (ORVANE_VERSION) + " | " +
           juce::SystemStats::getOperatingSystemName() + " | " + juce::SystemStats::getDeviceDescription() +
           " | rosetta=-1 | host=" + juce::String (juce::PluginHostType().getHostDescription()) +
           " | format=" + juce::AudioProcessor::getWrapperTypeDescription (wrapperType) + " ===";
}

//==============================================================================
void OrvanepelkoAudioProcessor::prepareToPlay (double sampleRate, int maximumBlockSize)
{
    // The speed detector and the beep both skip their work while this rate is not positive.
    currentSampleRate = sampleRate;

    // A 512-sample block gives 8192 samples; a 16384-sample block gives 16384. The buffer is
    // reallocated only when its shape changes.
    const int samples = std::max (maximumBlockSize, minimumScratchSamples);
    if (scratchBuffer.getNumSamples() != samples || scratchBuffer.getNumChannels() != 2)
        scratchBuffer.setSize (2, samples);
    scratchBuffer.clear();

    audioEngine.prepareToPlay (sampleRate, maximumBlockSize);
    // Passes the stored bitrate to the freshly prepared engine, so a value set earlier or restored
    // from a project still applies.
    audioEngine.setEncoderBitrate (encoderBitrate.load());
}

void OrvanepelkoAudioProcessor::releaseResources()
{
    audioEngine.releaseResources();
}

// Only a stereo input with a stereo output is offered to the host.
bool OrvanepelkoAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    return layouts.getMainInputChannelSet() == juce::AudioChannelSet::stereo() &&
           layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
}

void OrvanepelkoAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    const int n = buffer.getNumSamples();
    const int c = buffer.getNumChannels();
    const int inputs = std::min (getTotalNumInputChannels(), c);

    // Output channels with no matching input are cleared, so they do not carry stale data.
    for (int channel = inputs; channel < std::min (getTotalNumOutputChannels(), c); ++channel)
        buffer.clear (channel, 0, n);

    // The detector also runs during offline rendering, so it can notice when that rendering ends.
    if (currentSampleRate > 0.0 && n > 0)
        updateSpeedDetector (n);

    // While rendering is offline, the block leaves the meters as they were, sends nothing to the
    // engine and renders no beep.
    if (isNonRealtime() || offlineRenderDetected)
        return;

    // The engine streams two channels; a longer block than prepared goes through in scratch-sized chunks so
    // gain and mute apply to every sample that reaches the stream.
    const int capacity = scratchBuffer.getNumSamples();
    // Guards against a block that arrives before prepareToPlay has sized the scratch buffer.
    if (capacity <= 0 || scratchBuffer.getNumChannels() < 2)
        return;

    // A buffer the host marked as cleared is treated as silence without being read.
    const bool hostMarkedSilent = buffer.hasBeenCleared();
    const float gain = streamingGainLinear.load();
    const bool silenced = muted.load();
    float left = 0.0f;
    float right = 0.0f;
    if (! audioEngine.acceptsAudio())
    {
        // Not streaming: the meters read the input as the stream would carry it, without copying it.
        const auto magnitude = [&] (int channel)
        {
            // The meters apply the gain's magnitude but not the mute, just like the streaming
            // branch, which measures before clearing.
            const int source = sourceChannel (channel, inputs);
            return source < 0 || hostMarkedSilent ? 0.0f
                                                  : std::abs (gain) * buffer.getMagnitude (source, 0, n);
        };
        left = magnitude (0);
        right = magnitude (1);
    }
    else
    {
        // With n 20000 and capacity 8192, the chunks are 8192, 8192 and 3616 samples long. The
        // meters keep the loudest chunk.
        for (int offset = 0; offset < n; offset += capacity)
        {
            const int length = std::min (capacity, n - offset);
            // The view refers to the scratch buffer's memory; its channel pointers live inside the object.
            juce::AudioBuffer<float> stream (scratchBuffer.getArrayOfWritePointers(), 2, length);
            copyIntoStream (buffer, inputs, offset, hostMarkedSilent, gain, stream);
            left = std::max (left, stream.getMagnitude (0, 0, length));
            right = std::max (right, stream.getMagnitude (1, 0, length));
            // The meters are taken before the mute, so they still show the input level while the
            // stream carries silence.
            if (silenced)
                stream.clear();
            audioEngine.pushAudio (stream);
        }
    }

    // clipped stays set until resetMeters clears it; the peaks are overwritten by every block that
    // reaches this point.
    peakLeft = left;
    peakRight = right;
    if (std::max (left, right) >= 0.99f)
        clipped = true;

    // The beep starts and renders in the same block, so a request seen here sounds without waiting
    // for another block.
    startBeepIfRequested();
    renderBeep (buffer);
}

// With 2 inputs, channel 0 maps to 0 and channel 1 to 1. With 1 input, both map to 0. With 0
// inputs, both give -1.
int OrvanepelkoAudioProcessor::sourceChannel (int streamChannel, int inputs) noexcept
{
    // A mono input feeds both sides; a missing input is silence (-1).
    return streamChannel < inputs ? streamChannel : (streamChannel == 1 && inputs == 1 ? 0 : -1);
}

// Reads length samples from offset in the host buffer. The caller makes sure offset plus length
// stays within the block.
void OrvanepelkoAudioProcessor::copyIntoStream (const juce::AudioBuffer<float>& buffer, int inputs,
                                                int offset, bool hostMarkedSilent, float gain,
                                                juce::AudioBuffer<float>& stream) noexcept
{
    // Copy and gain in one pass; the gain is skipped when it is exactly unity.
    const int length = stream.getNumSamples();
    for (int channel = 0; channel < 2; ++channel)
    {
        const int source = sourceChannel (channel, inputs);
        auto* destination = stream.getWritePointer (channel);
        if (source < 0 || hostMarkedSilent)
            juce::FloatVectorOperations::clear (destination, length);
        else if (gain != 1.0f)
            juce::FloatVectorOperations::copyWithMultiply (
                destination, buffer.getReadPointer (source, offset), gain, length);
        else
            juce::FloatVectorOperations::copy (destination, buffer.getReadPointer (source, offset), length);
    }
}

// Adds up the audio time of each block against elapsed monotonic time. A window is judged once it
// holds at least 0.1 s of audio.
void OrvanepelkoAudioProcessor::updateSpeedDetector (int numSamples)
{
    const auto now = clock.monotonicNanos();
    // A start value of 0 means no window is open yet, so the first call opens one at the current
    // time.
    if (windowStartNanos == 0)
        windowStartNanos = now;

    const double blockSeconds = numSamples / currentSampleRate;
    windowAudioSeconds += blockSeconds;
    const double wallSeconds = static_cast<double> (now - windowStartNanos) / 1e9;

    // More than 1 s of wall time with less than 0.5 s of audio means the host stalled or paused,
    // so a new window starts from this block.
    if (wallSeconds > 1.0 && windowAudioSeconds < 0.5)
    {
        windowAudioSeconds = blockSeconds;
        windowStartNanos = now;
        return;
    }

    if (windowAudioSeconds < 0.1)
        return;

    // Near-zero wall time counts as 1000x. For example, 0.107 s of audio in 0.0107 s of wall time
    // gives a speed of 10 and a renderSpeedX10 of 100.
    const double speed = wallSeconds <= 1e-6 ? 1000.0 : windowAudioSeconds / wallSeconds;
    renderSpeedX10 = static_cast<int> (speed * 10.0 + 0.5);

    // Five windows in a row at 2x or faster switch offline mode on; two slower windows in a row
    // switch it off. A window that breaks a run resets that run's count.
    if (speed >= 2.0)
    {
        slowWindowCount = 0;
        if (! offlineRenderDetected && ++fastWindowCount >= 5)
        {
            offlineRenderDetected = true;
            fastWindowCount = 0;
        }
    }
    else
    {
        fastWindowCount = 0;
        if (offlineRenderDetected && ++slowWindowCount >= 2)
        {
            offlineRenderDetected = false;
            slowWindowCount = 0;
        }
    }

    windowAudioSeconds = 0.0;
    windowStartNanos = now;
}

void OrvanepelkoAudioProcessor::startBeepIfRequested()
{
    // exchange consumes the request exactly once. A request found while the sample rate is unknown
    // is discarded.
    const auto requestedAt = beepRequestedAtMs.exchange (0);
    if (requestedAt == 0 || currentSampleRate <= 0.0)
        return;

    bool recording = false;
    // No beep starts while the host reports that it is recording.
    if (auto* playHead = getPlayHead())
        if (const auto position = playHead->getPosition())
            recording = position->getIsRecording();

    if (clock.monotonicMillis() - requestedAt > beepMaximumWaitMs || recording)
        return;

    // The position inside the beep is derived from beepLength minus the samples remaining, so
    // setting both here restarts any beep already playing.
    beepLength = static_cast<int> (currentSampleRate * beepSeconds);
    beepPhase = 0.0;
    beepSamplesRemaining = beepLength;
}

void OrvanepelkoAudioProcessor::renderBeep (juce::AudioBuffer<float>& buffer)
{
    // The beep continues across blocks, with each block resuming at the position where the last
    // one stopped.
    const int remaining = beepSamplesRemaining.load();
    const int outputs = std::min (getTotalNumOutputChannels(), buffer.getNumChannels());
    if (remaining <= 0 || outputs < 1 || beepLength <= 0)
        return;

    // The buffer is marked as not clear because the beep is written into it, even when the host
    // cleared it.
    buffer.setNotClear();
    // With a beepLength of 8640, half is 4320. Position 5000 is the second tone, 680 samples into
    // its own 4320-sample envelope.
    const int half = beepLength / 2;
    int position = beepLength - remaining;
    const int count = std::min (remaining, buffer.getNumSamples());
    auto* left = buffer.getWritePointer (0);
    auto* right = outputs >= 2 ? buffer.getWritePointer (1) : nullptr;

    for (int i = 0; i < count; ++i, ++position)
    {
        const bool firstTone = position < half;
        const double frequency = firstTone ? 880.0 : 1320.0;
        const float envelope =
            firstTone ? envelopeAt (position, half) : envelopeAt (position - half, beepLength - half);

        // The phase carries on across the tone change and across blocks, so the waveform does not
        // jump.
        beepPhase += juce::MathConstants<double>::twoPi * frequency / currentSampleRate;
        const auto sample = beepAmplitude * envelope * static_cast<float> (std::sin (beepPhase));

        // The beep is mixed into the host output and clamped to ±1. A mono output gets only the
        // left write.
        left[i] = std::clamp (left[i] + sample, -1.0f, 1.0f);
        if (right != nullptr)
            right[i] = std::clamp (right[i] + sample, -1.0f, 1.0f);
    }

    beepSamplesRemaining = remaining - count;
}

//==============================================================================
void OrvanepelkoAudioProcessor::setStreamingGainDb (float dB)
{
    // The value is clamped to -60..12 dB; -59 dB and below become an exact zero. For example, -6
    // dB gives 10^-0.3, about 0.501.
    streamingGainDb = std::clamp (dB, -60.0f, 12.0f);
    streamingGainLinear = streamingGainDb <= -59.0f ? 0.0f : std::pow (10.0f, streamingGainDb / 20.0f);
}

void OrvanepelkoAudioProcessor::setEncoderBitrate (int bitsPerSecond)
{
    // A bitrate of 0 or less changes nothing, here and in a saved project.
    if (bitsPerSecond <= 0)
        return;
    encoderBitrate = bitsPerSecond;
    // The stored value is also what prepareToPlay passes on, and what the saved state records.
    audioEngine.setEncoderBitrate (bitsPerSecond);
}

void OrvanepelkoAudioProcessor::requestConnectionBeep() noexcept
{
    // 0 means "no request", so a clock that reads exactly 0 ms still yields a request.
    beepRequestedAtMs = std::max<std::int64_t> (1, clock.monotonicMillis());
}

void OrvanepelkoAudioProcessor::resetMeters() noexcept
{
    peakLeft = 0.0f;
    peakRight = 0.0f;
    clipped = false;
}

//==============================================================================
juce::AudioProcessorEditor* OrvanepelkoAudioProcessor::createEditor()
{
    return new OrvanepelkoAudioProcessorEditor (*this);
}

// Writes the streaming flag, the settings, the studio id and key, and the current wall time.
// setStateInformation later compares that time with the clock.
void OrvanepelkoAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    PluginState state;
    state.streaming = webrtc->active.load();
    state.encoderBitrate = encoderBitrate.load();
    state.jitterBufferMs = webrtc->jitterBufferMs.load();
    state.reconnectBeep = reconnectBeepEnabled;
    state.streamingGainDb = streamingGainDb;
    state.stateTimestamp = clock.wallClockMillis();
    state.studioId = identity->getStudioId();
    state.studioKey = identity->getStudioKey();
    copyXmlToBinary (*state.toXml(), destData);
}

void OrvanepelkoAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // Empty or unreadable data leaves every setting unchanged.
    if (data == nullptr || sizeInBytes <= 0)
        return;

    const auto state = PluginState::fromBlob (data, sizeInBytes);
    if (! state)
        return;

    // Goes through the setters, so a bitrate of 0 or less is ignored and the gain is clamped just
    // as it is for live changes.
    setEncoderBitrate (state->encoderBitrate);
    webrtc->jitterBufferMs = state->jitterBufferMs;
    reconnectBeepEnabled = state->reconnectBeep;
    setStreamingGainDb (static_cast<float> (state->streamingGainDb));

    // The stored id replaces the current one only when it is non-empty and differs from it.
    // studioIdFromProject records that the project supplied it.
    if (state->studioId.isNotEmpty() && state->studioId != identity->getStudioId())
    {
        identity->setStudioId (state->studioId);
        // A project saved before studio keys existed gets a new one; the service binds it to the id unless
        // another key already holds it.
        identity->setStudioKey (StudioIdentity::isValidKey (state->studioKey) ? state->studioKey
                                                                              : StudioIdentity::randomKey());
        studioIdFromProject = true;
    }

    const auto now = clock.wallClockMillis();
    // The saved wall time is compared with the current one. When it indicates a move, the age is
    // logged and pendingAutoStart is set.
    if (state->indicatesMove (now))
    {
        logMessage ("setStateInformation: detected plugin move (dt=" + juce::String (state->ageMillis (now)) +
                    "ms), setting pendingAutoStart");
        pendingAutoStart = true;
    }
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    // Called by the plugin wrapper, which takes ownership of the new processor.
    return new OrvanepelkoAudioProcessor();
}
