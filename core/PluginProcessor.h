#pragma once

#include "audio/AudioEngine.h"
#include "audio/EncodedPacketQueue.h"
#include "core/Clock.h"
#include "core/StreamingLock.h"
#include "core/StudioIdentity.h"
#include "core/VersionCheck.h"
#include "signalling/SignalingClient.h"
#include "webrtc/WebRTCManager.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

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
        /** The listening service's base URL; empty: ORVANE_SERVICE_URL from the environment, else the
            address compiled in. */
        juce::String serviceUrl;
        SignalingClient::Options signalling{};
        WebRTCManager::Options webrtc{};
        /** The streaming lock; unset: the lock file in the application-data folder. */
        std::optional<StreamingLock::Options> lock;
        /** Where the studio id lives; unset: the application-data folder and the machine id. */
        std::optional<StudioIdentity::Options> identity;
        /** Runs first on every teardown thread, so that tests can order a teardown after a later start. */
        std::function<void()> beforeAsynchronousTeardown;
        /** The update check's waits and transport; tests shorten the waits and trust their own CA. */
        VersionCheck::Options versionCheck{};
    };

    /** The listening service's base URL an instance uses unless told otherwise. */
    static juce::String defaultServiceUrl();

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
    /** Flips the mute in one atomic step and returns the new value. */
    bool toggleMuted() noexcept
    {
        auto current = muted.load();
        while (! muted.compare_exchange_weak (current, ! current))
        {
        }
        return ! current;
    }
    bool isMuted() const noexcept { return muted.load(); }

    void setEncoderBitrate (int bitsPerSecond);
    int getEncoderBitrate() const noexcept { return encoderBitrate.load(); }

    void setReconnectBeepEnabled (bool enabled) noexcept { reconnectBeepEnabled = enabled; }
    bool isReconnectBeepEnabled() const noexcept { return reconnectBeepEnabled.load(); }

    /** Asks the audio thread to play the connection beep in the host output. Any thread. */
    void requestConnectionBeep() noexcept;

    float getPeakLeft() const noexcept { return peakLeft.load(); }
    float getPeakRight() const noexcept { return peakRight.load(); }
    bool hasClipped() const noexcept { return clipped.load(); }
    void resetMeters() noexcept;

    bool isOfflineRenderDetected() const noexcept
    {
        return offlineRenderDetected.load (std::memory_order_relaxed);
    }
    int getRenderSpeedX10() const noexcept { return renderSpeedX10.load (std::memory_order_relaxed); }
    int getBeepSamplesRemaining() const noexcept { return beepSamplesRemaining.load(); }

    int getStreamingState() const noexcept { return streamingState.load(); }

    //==============================================================================
    // Streaming session (message thread)

    /** Starts a session unless an update is required, another instance streams or another process holds
        the streaming lock; the reason then shows in the status text with state 3. */
    void startStreaming();

    /** Ends the session: releases the claim and the lock, stops the peers and the poll, and deletes the
        session on the listening service (on its own thread when asynchronous). */
    void stopStreaming (int timeoutSeconds, bool asynchronous);

    /** The editor was created: stores a studio id adopted from a project and runs a pending auto-start. */
    void notifyEditorOpened();

    /** Stops streaming and gives the user a new listen link. */
    void resetListenLink();

    /** The listeners' playback buffer; reported to the listening service at once. */
    void setJitterBufferMs (int ms);
    int getJitterBufferMs() const noexcept { return webrtc->jitterBufferMs.load(); }

    juce::String getStatusText() const;
    juce::String getListenUrl() const;
    juce::String getStudioId() const { return identity->getStudioId(); }
    juce::String getServiceBaseUrl() const { return serviceBaseUrl; }
    int getConnectedListenerCount() const noexcept { return webrtc->connectedListenerCount(); }
    /** True while the listener poll keeps failing (more than two polls in a row). */
    bool isConnectionLost() const noexcept { return signalling->getConsecutivePollFailures() > 2; }
    bool isInStandby() const noexcept { return inStandby.load(); }
    bool isPendingAutoStart() const noexcept { return pendingAutoStart.load(); }
    bool isStudioIdFromProject() const noexcept { return studioIdFromProject.load(); }

    /** Reads and clears the flag that the last session ended by the idle auto-close. */
    bool takeStoppedAfterIdle() noexcept { return stoppedAfterIdle.exchange (false); }
    bool hasStoppedAfterIdle() const noexcept { return stoppedAfterIdle.load(); }

    /** Set by the update check when the service requires a newer version; refuses and stops streaming. */
    void setUpdateRequired (bool required);
    bool isUpdateRequired() const noexcept { return updateRequired.load(); }

    /** What a version reply said about a version newer than this build. */
    using VersionAnswer = ::VersionAnswer;

    /** Records a newer version; a required one stops a running stream and refuses the next start. Message
        thread. */
    void applyVersionAnswer (const VersionAnswer& answer);
    bool isVersionInfoReceived() const noexcept { return versionInfoReceived.load(); }
    juce::String getLatestVersion() const { return latestVersion; } // message thread
    juce::String getUpdateMessage() const { return updateMessage; } // message thread
    juce::String getDownloadUrl() const { return downloadUrl; }     // message thread

    /** The maker's web site (help, product and download pages): the build setting, else the listening
        service, which serves those pages itself. */
    juce::String getWebsiteBaseUrl() const;
    /** The address a user is asked to mail the log to when a report cannot be sent. */
    static juce::String supportEmailAddress() { return ORVANE_SUPPORT_EMAIL; }

    SignalingClient& getSignalingClient() noexcept { return *signalling; }
    WebRTCManager& getWebRTCManager() noexcept { return *webrtc; }
    StreamingLock& getStreamingLock() noexcept { return *streamingLock; }

    /** The processor that streams in this process, if any. */
    static OrvanepelkoAudioProcessor* getActiveInstance() noexcept { return activeInstance.load(); }

    /** The wait before the next listener poll; also refreshes the lock and closes idle sessions. Called on
        the signalling thread. */
    int pollIntervalMs();

    /** The audio engine entered or left standby (the engine's encoding thread). */
    void handleStandbyChanged (bool standby);

    AudioEngine& getAudioEngine() noexcept { return audioEngine; }
    EncodedPacketQueue& getPacketQueue() noexcept { return packetQueue; }

    /** The header line every processor writes to the log when it is created. */
    juce::String describeForLogHeader() const;

private:
    /** What a stop hands to the thread that deletes the session: copies only, so that it does not depend
        on the processor. */
    struct TeardownRecord
    {
        juce::String studioId, sessionId, tokenHeader, serviceUrl;
        int timeoutSeconds = 3;
        HttpTransportOptions transport;
        std::shared_ptr<std::atomic<std::int64_t>> generation;
        std::int64_t generationAtStop = 0;
    };

    void installCallbacks();
    void startVersionCheck (VersionCheck::Options checkOptions);
    void handleSessionCreated (const juce::String& url);
    void handleNewListener (const juce::String& listenerId);
    void handleAnswer (const juce::String& listenerId, const juce::String& answerSdp,
                       const juce::StringArray& candidates);
    void handleListenerConnected (const juce::String& listenerId);
    void handleConnectionStateChanged (int state);
    void applyStatusWord (const juce::String& word);
    void clearTransientStatus();
    void handleServiceReachable();
    void refuseStart (const juce::String& text);
    void reportBuffer();
    void releaseClaim() noexcept;
    void notifyState();
    void notifyLink();
    static void runTeardown (const TeardownRecord& record);

    void updateSpeedDetector (int numSamples);
    static int sourceChannel (int streamChannel, int inputs) noexcept;
    static void copyIntoStream (const juce::AudioBuffer<float>& buffer, int inputs, int offset,
                                bool hostMarkedSilent, float gain, juce::AudioBuffer<float>& stream) noexcept;
    void startBeepIfRequested();
    void renderBeep (juce::AudioBuffer<float>& buffer);

    Clock& clock;
    const juce::String serviceBaseUrl;

    // The queue outlives the engine and the manager: the engine's encoding thread pushes into it and the
    // manager's send loop takes from it until both have stopped.
    EncodedPacketQueue packetQueue;
    AudioEngine audioEngine;
    std::unique_ptr<SignalingClient> signalling;
    std::unique_ptr<WebRTCManager> webrtc; // uses the signalling client, so it is destroyed first
    std::unique_ptr<StreamingLock> streamingLock;
    std::unique_ptr<StudioIdentity> identity;

    // Session state; the message thread writes unless said otherwise.
    inline static std::atomic<OrvanepelkoAudioProcessor*> activeInstance{nullptr};
    mutable std::mutex textMutex; // guards statusText and listenUrl, which other threads may read
    juce::String statusText, listenUrl;
    std::shared_ptr<std::atomic<std::int64_t>> sessionGeneration =
        std::make_shared<std::atomic<std::int64_t>> (0);
    std::atomic<bool> pendingAutoStart{false};
    std::atomic<bool> studioIdFromProject{false};
    std::atomic<bool> inStandby{false}; // encoding thread and message thread
    std::atomic<std::int64_t> standbySinceMs{0};
    std::atomic<std::int64_t> streamStartedAtMs{0};
    std::atomic<bool> listenerConnectedSinceStart{false}; // transport callback thread
    std::atomic<bool> autoCloseFired{false};              // signalling thread
    std::atomic<bool> stoppedAfterIdle{false};
    std::atomic<bool> updateRequired{false};
    std::atomic<bool> versionInfoReceived{false};
    juce::String latestVersion, updateMessage, downloadUrl; // message thread
    std::atomic<bool> shuttingDown{false};
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>> (true);
    std::thread teardownThread;
    std::function<void()> beforeAsynchronousTeardown;
    std::unique_ptr<VersionCheck> versionCheck; // reads only the base URL and shuttingDown

    // Notifications come from several threads while the editor may be adding or removing itself.
    juce::ListenerList<Listener, juce::Array<Listener*, juce::CriticalSection>> listeners;
    juce::AudioBuffer<float> scratchBuffer;

    double currentSampleRate = 44100.0; // audio/host thread

    float streamingGainDb = 0.0f;                       // message thread
    std::atomic<float> streamingGainLinear{1.0f};       // message thread writes, audio thread reads
    std::atomic<bool> muted{false};                     // editor writes, audio thread reads
    std::atomic<float> peakLeft{0.0f}, peakRight{0.0f}; // audio thread writes
    std::atomic<bool> clipped{false};                   // audio thread sets, resetMeters clears
    std::atomic<bool> reconnectBeepEnabled{false}; // written on the message thread, read on transport threads
    std::atomic<std::int64_t> beepRequestedAtMs{0}; // any thread requests, audio thread takes
    std::atomic<int> beepSamplesRemaining{0};       // audio thread
    int beepLength = 0;                             // audio thread
    double beepPhase = 0.0;                         // audio thread
    std::atomic<int> encoderBitrate{256000};        // message thread

    // Speed detector: written by the audio thread only. The editor reads the two results for display, so
    // they are relaxed atomics (a plain read from another thread would be a data race).
    double windowAudioSeconds = 0.0;
    std::int64_t windowStartNanos = 0;
    int fastWindowCount = 0;
    int slowWindowCount = 0;
    std::atomic<bool> offlineRenderDetected{false};
    std::atomic<int> renderSpeedX10{0};

    std::atomic<int> streamingState{0};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OrvanepelkoAudioProcessor)
};
