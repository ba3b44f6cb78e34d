#pragma once

#include "audio/AudioEngine.h"
#include "audio/EncodedPacketQueue.h"
#include "core/Clock.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>

/** The plug-in: passes the host's audio through, feeds a gained, metered copy of every block to the audio
    engine for the listeners, and mixes a short connection beep into its own output on request. */
class OrvanepelkoAudioProcessor : public juce::AudioProcessor
{
public:
    /** The editor's view of the processor. Calls may come from any thread. */
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void streamingStateChanged (int state) = 0;
        virtual void listenUrlChanged (const juce::String& url) = 0;
    };

    struct Options
    {
        /** Source of the beep's request age and the speed detector's ticks. */
        Clock* clock = &Clock::system();
        /** Options of the owned audio engine (its clock included). */
        AudioEngine::Options engine{};
    };

    OrvanepelkoAudioProcessor();
    explicit OrvanepelkoAudioProcessor (Options options);
    ~OrvanepelkoAudioProcessor() override;

    //==============================================================================
    const juce::String getName() const override { return "Orvane Pelko"; }
    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;

    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }
    double getTailLengthSeconds() const override { return 0.0; }

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    //==============================================================================
    void addListener (Listener* listener) { listeners.add (listener); }
    void removeListener (Listener* listener) { listeners.remove (listener); }

    /** Stream gain in dB, clamped to [-60, +12]; at -59 dB or below the stream is silent. */
    void setStreamingGainDb (float dB);
    float getStreamingGainDb() const noexcept { return streamingGainDb; }
    float getStreamingGainLinear() const noexcept { return streamingGainLinear.load(); }

    void setMuted (bool shouldBeMuted) noexcept { muted = shouldBeMuted; }
    bool isMuted() const noexcept { return muted.load(); }

    void setEncoderBitrate (int bitsPerSecond);
    int getEncoderBitrate() const noexcept { return encoderBitrate.load(); }

    void setReconnectBeepEnabled (bool enabled) noexcept { reconnectBeepEnabled = enabled; }
    bool isReconnectBeepEnabled() const noexcept { return reconnectBeepEnabled; }

    /** Asks the audio thread to play the connection beep in the host output. Any thread. */
    void requestConnectionBeep() noexcept;

    float getPeakLeft() const noexcept { return peakLeft.load(); }
    float getPeakRight() const noexcept { return peakRight.load(); }
    bool hasClipped() const noexcept { return clipped.load(); }
    void resetMeters() noexcept;

    bool isOfflineRenderDetected() const noexcept { return offlineRenderDetected; }
    int getRenderSpeedX10() const noexcept { return renderSpeedX10; }
    int getBeepSamplesRemaining() const noexcept { return beepSamplesRemaining.load(); }

    int getStreamingState() const noexcept { return streamingState.load(); }

    AudioEngine& getAudioEngine() noexcept { return audioEngine; }
    EncodedPacketQueue& getPacketQueue() noexcept { return packetQueue; }

    /** The header line every processor writes to the log when it is created. */
    juce::String describeForLogHeader() const;

private:
    void updateSpeedDetector (int numSamples);
    void startBeepIfRequested();
    void renderBeep (juce::AudioBuffer<float>& buffer);

    Clock& clock;

    // The queue outlives the engine: the engine's encoding thread pushes into it until the engine stops.
    EncodedPacketQueue packetQueue;
    AudioEngine audioEngine;

    juce::ListenerList<Listener> listeners;
    juce::AudioBuffer<float> scratchBuffer;

    double currentSampleRate = 44100.0; // audio/host thread

    float streamingGainDb = 0.0f;                       // message thread
    std::atomic<float> streamingGainLinear{1.0f};       // message thread writes, audio thread reads
    std::atomic<bool> muted{false};                     // editor writes, audio thread reads
    std::atomic<float> peakLeft{0.0f}, peakRight{0.0f}; // audio thread writes
    std::atomic<bool> clipped{false};                   // audio thread sets, resetMeters clears
    bool reconnectBeepEnabled = false;                  // message thread
    std::atomic<std::int64_t> beepRequestedAtMs{0};     // any thread requests, audio thread takes
    std::atomic<int> beepSamplesRemaining{0};           // audio thread
    int beepLength = 0;                                 // audio thread
    double beepPhase = 0.0;                             // audio thread
    std::atomic<int> encoderBitrate{256000};            // message thread

    // Speed detector: written by the audio thread only, read by the editor for display.
    double windowAudioSeconds = 0.0;
    std::int64_t windowStartNanos = 0;
    int fastWindowCount = 0;
    int slowWindowCount = 0;
    bool offlineRenderDetected = false;
    int renderSpeedX10 = 0;

    std::atomic<int> streamingState{0};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OrvanepelkoAudioProcessor)
};
