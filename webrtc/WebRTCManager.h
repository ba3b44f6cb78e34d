#pragma once

#include "audio/EncodedPacketQueue.h"
#include "core/Clock.h"
#include "webrtc/LifetimeGate.h"
#include "webrtc/ListenerPeer.h"
#include "webrtc/MessageThreadPoster.h"

#include <rtc/rtc.hpp>

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SignalingClient;

/** Connection state reported to the owner: 0 the manager is not active, 1 active without a connected
    listener, 2 active with at least one listener connected. */
using WebRTCState = int;

/** Gives every listener of a streaming session its own WebRTC peer connection carrying one send-only Opus
    track, and feeds every connected listener from the audio engine's encoded frames.

    The owner (the processor) creates one manager with its signalling client, which must outlive it, and
    installs the callbacks and the packet queue before the first session. Per session it sets `active`,
    then calls setSessionId, prefetchTurnCredentials and startSendLoop; addListener for every new listener
    and onListenerAnswer for every answer from the listener poll; and at the end clears `active` and calls
    stop(). All operations run on the message thread unless said otherwise. */
class WebRTCManager
{
public:
    /** The public STUN server used when the listening service hands out no TURN server. */
    static constexpr const char* defaultStunHost = "stun.l.google.com";

    /** Sends one frame on a listener's track; the default calls the track's send. */
    using FrameSender = std::function<void (ListenerPeer& listener, const std::byte* data, std::size_t size)>;

    struct Options
    {
        /** Ages the TURN credentials cache and times the gathering time-outs. */
        const Clock* clock = &Clock::system();

        /** Where posted and delayed tasks run; null: the JUCE message thread. */
        MessageThreadPoster* messageThread = nullptr;

        /** Host name (or address) of the STUN fallback, always on port 19302. */
        std::string stunHost = defaultStunHost;

        /** Replaces the track's send in the broadcast loop, so that the loop can be observed without
            connected peers. Empty: the track's own send. */
        FrameSender sendFrame;

        /** RSA key size of the DTLS certificate (0: the usual size). */
        int dtlsKeyBits = 0;
    };

    explicit WebRTCManager (SignalingClient& signalingClient);
    WebRTCManager (SignalingClient& signalingClient, Options options);

    /** Stops everything, closes every peer, waits for the manager's threads and keeps work that is still
        queued from touching the manager. */
    ~WebRTCManager();

    //==============================================================================
    /** Set by the owner when streaming starts and cleared just before stop(); while false the connection
        state is 0. */
    std::atomic<bool> active{false};

    /** Connection state changes, posted to the message thread; never delivered after destruction. */
    std::function<void (WebRTCState state)> onConnectionStateChanged;

    /** A listener's peer reached Connected. Called on the media transport's callback thread. */
    std::function<void (const juce::String& listenerId)> onListenerConnected;

    /** Asked once per frame on the send thread; while it returns true frames are dropped and every
        listener's RTP timestamp keeps running. */
    std::function<bool()> isStandby;

    /** The listeners' playback buffer in milliseconds, sent with every offer. Written by the owner. */
    std::atomic<int> jitterBufferMs{0};

    /** The owner's queue of encoded frames; set before the send loop starts. */
    EncodedPacketQueue* encodedPackets = nullptr;

    //==============================================================================
    /** Stores the session id and makes the DTLS certificate if there is none yet. */
    void setSessionId (const juce::String& sessionId);

    /** Fetches TURN credentials for the session on a background thread and caches a usable answer. */
    void prefetchTurnCredentials();

    /** Starts the broadcast loop unless it runs. Any thread. */
    void startSendLoop();

    /** Admits a listener: takes TURN credentials from the cache or fetches them on a background thread,
        then builds its peer connection in a task posted to the message thread. Never waits for the
        network. */
    void addListener (const juce::String& listenerId);

    /** Applies a listener's SDP answer and its ICE candidates (plain "candidate:..." lines or JSON objects
        with "candidate" and "sdpMid"), once per listener. */
    void onListenerAnswer (const juce::String& listenerId, const juce::String& answerSdp,
                           const juce::StringArray& candidates);

    /** Removes one listener: closes its peer, deletes it at the listening service while a session runs,
        and releases it 1000 ms later. */
    void removeListener (const juce::String& listenerId);

    /** Closes every listener's peer without requests to the listening service. */
    void removeAllListeners();

    /** Ends the session side: stops the broadcast loop, removes every listener, ends the listener poll,
        forgets the TURN cache and the session id. The certificate stays for the next session. */
    void stop();

    /** Listeners whose peer is connected. Any thread. */
    int connectedListenerCount() const noexcept { return connectedCount.load(); }

    /** The connection state last reported (or set to 0 by stop()). Any thread. */
    WebRTCState getConnectionState() const noexcept { return connectionState.load(); }

    //==============================================================================
    // The steps behind the operations above, each usable on its own.

    /** Second stage of admission, always from a posted task: the peer connection, its track and media
        handlers, the offer. turnBody: the TURN credentials body, possibly empty. */
    void addListenerStage2 (const juce::String& listenerId, const std::string& turnBody);

    /** Reaction to a listener's peer connection state; called by the peer connection's state callback. */
    void handlePeerStateChange (const std::weak_ptr<ListenerPeer>& listener,
                                rtc::PeerConnection::State state);

    /** Uploads a listener's gathered offer, unless the listener or its session is gone by then. Called by
        the gathering's completion on a library thread. */
    void uploadOffer (const juce::String& listenerId, const std::string& offerSdp,
                      const std::vector<std::string>& candidates);

    /** How long after its admission a listener may be without a usable answer before it is removed (its page
        closed, rejoined under another id or never fetched the offer, or its answer did not apply). Covers the
        longest offer gathering with room for the page to answer. */
    static constexpr int unansweredListenerTimeoutMs = 60000;

    /** Recomputes the connection state and posts it to the owner when it changed. Any thread. */
    void updateConnectionState();

    /** Runs the task on a thread of its own; an exception is logged. Finished threads are joined by the
        next call and by the destructor. */
    void runInBackground (std::function<void()> task);

    /** Makes the DTLS certificate and key unless both exist. */
    void ensureDtlsCertificate();

    /** The TURN credentials URL for the current session id. */
    juce::String buildTurnCredentialsUrl() const;

    /** Releases every retired listener, unless the manager is being destroyed. */
    void purgeRetiredListeners();

    /** One pass of the broadcast loop for one frame: in standby every listener's timestamp moves on and
        nothing is sent; otherwise the frame goes to every connected listener, whose timestamp then moves
        on by one frame. Returns whether the frame went through the sending step (not dropped as empty or in
        standby). Called by the send thread; benchmarks call it directly while the loop is not running. */
    bool broadcastFrame (const EncodedPacket& packet);

    //==============================================================================
    std::shared_ptr<ListenerPeer> findListener (const juce::String& listenerId) const;
    std::vector<juce::String> listenerIds() const;
    std::size_t retiredListenerCount() const;
    std::size_t backgroundTaskCount() const;
    juce::String getSessionId() const;
    const std::string& getCertificatePem() const noexcept { return certificatePem; }
    const std::string& getPrivateKeyPem() const noexcept { return privateKeyPem; }
    bool isSendLoopRunning() const noexcept { return running.load(); }

private:
    /** Whether new listeners are admitted now (only while streaming); logs the refusal. */
    bool admitsListeners (const juce::String& listenerId) const;
    void fetchTurnCredentialsForListener (const juce::String& listenerId, const juce::String& url);
    void storeTurnCredentials (const std::string& body);
    void postStage2 (const juce::String& listenerId, std::string turnBody);
    void schedulePurge();
    /** Arms the listener's answer deadline; message thread. */
    /** Arms the listener's answer deadline; message thread. */
    void scheduleAnswerDeadline (const std::shared_ptr<ListenerPeer>& listener);
    void decrementConnectedCount();
    void stopSendLoop();
    void sendLoop();
    void sendToListener (ListenerPeer& listener, const std::byte* data, std::size_t size);

    SignalingClient& signalingClient;
    const Clock& clock;
    MessageThreadPoster& messageThread;
    const FrameSender sendFrame;
    const int dtlsKeyBits;
    const rtc::IceServer stunFallback;
    const juce::String turnCredentialsBaseUrl;

    std::atomic<WebRTCState> connectionState{0};

    std::map<juce::String, std::shared_ptr<ListenerPeer>> listeners;
    mutable std::mutex listenersMutex; // guards listeners; connection state updates are ordered by it

    std::atomic<int> connectedCount{0};

    std::thread sendThread;
    std::mutex sendThreadMutex; // guards sendThread: the loop may be started from a library thread
    std::atomic<bool> running{false};
    std::vector<std::shared_ptr<ListenerPeer>> broadcastSnapshot; // the send thread's, reused per frame

    std::string certificatePem, privateKeyPem; // message thread only

    juce::String sessionId;
    mutable std::mutex sessionMutex; // guards sessionId, also read by uploads on library threads

    std::string cachedTurnBody;
    std::int64_t cachedTurnAtNanos = 0;
    std::mutex turnCacheMutex; // guards the two above

    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>> (true);

    /** Entered by the peer connections' callbacks, which run on threads the manager does not join; closed
        first thing in the destructor, which so waits for a callback already inside. */
    std::shared_ptr<LifetimeGate> callbackGate = std::make_shared<LifetimeGate>();

    struct BackgroundTask
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<BackgroundTask> backgroundTasks;
    mutable std::mutex backgroundMutex; // guards backgroundTasks

    std::vector<std::shared_ptr<ListenerPeer>> retiredListeners;
    mutable std::mutex retiredMutex; // guards retiredListeners

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebRTCManager)
};
