#pragma once

#include "core/Clock.h"
#include "signalling/HttpTransport.h"
#include "signalling/SignalingJob.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class SignalingCore;

/** The plug-in's client of the listening service: session token, session start, buffer reports, pause and
    resume, the listener poll, offer uploads, answer fetches and listener deletions.

    Requests run on one worker thread, "SignalingHTTP", fed by an unbounded job queue; the queueing
    operations return at once. Results come back through the callbacks below, most of them posted to the JUCE
    message thread. Create and destroy the client on the message thread; install the callbacks once, before
    anything is queued. */
class SignalingClient
{
public:
    struct Options
    {
        /** The millisecond counter that ages listener announcements. */
        Clock* clock = &Clock::system();

        /** Passes the given number of milliseconds on the signalling thread: the poll interval and back-off
            slices and the pause between answer attempts. Empty: the thread really sleeps. */
        std::function<void (int milliseconds)> sleep;

        /** Trust settings of every request this client makes. */
        HttpTransportOptions transport;
    };

    /** baseUrl: the service's scheme and host, without a trailing "/". Starts the signalling thread. */
    explicit SignalingClient (const juce::String& baseUrl);
    SignalingClient (const juce::String& baseUrl, Options options);

    /** Ends the poll, drops queued jobs and waits for the signalling thread; callbacks still posted to the
        message thread are not called any more. */
    ~SignalingClient();

    //==============================================================================
    /** Called by startSession on its caller's thread with the listen URL. */
    std::function<void (const juce::String& listenUrl)> onSessionCreated;

    /** A service or network problem: "session_in_use", "service_temporarily_unavailable" or
        "network_unreachable". Message thread. */
    std::function<void (const juce::String& word)> onError;

    /** The service answered a poll again after "network_unreachable" or "service_temporarily_unavailable"
        was posted. Message thread. */
    std::function<void()> onServiceReachable;

    /** A listener without an offer appeared (or still has none 15 s after its last announcement). Message
        thread. */
    std::function<void (const juce::String& listenerId)> onNewListener;

    /** A listener's offer did not reach the service (refused, failed or unreachable); the listener is then
        removed, so that its next announcement starts afresh. Message thread. */
    std::function<void (const juce::String& listenerId)> onOfferUploadFailed;

    /** A listener's SDP answer and its ICE candidate lines. Message thread. */
    std::function<void (const juce::String& listenerId, const juce::String& answerSdp,
                        const juce::StringArray& candidates)>
        onAnswer;

    /** The wait before the next poll in milliseconds (at least 1000 is used). Called on the signalling
        thread, so it may only read thread-safe state. */
    std::function<int()> pollIntervalMs;

    //==============================================================================
    /** Queues the listener poll, which runs until requestStop, cancelAll, destruction or "session_in_use". */
    void startListenerPoll (const juce::String& sessionId);

    /** Queues the upload of a listener's offer and its gathered candidates. */
    void uploadListenerOffer (const juce::String& sessionId, const juce::String& listenerId,
                              const juce::String& offerSdp, const juce::StringArray& candidates,
                              int bufferMs);

    /** Queues the deletion of a listener on the service. */
    void deleteListener (const juce::String& sessionId, const juce::String& listenerId);

    /** Queues the standby notice for a session. */
    void pauseSession (const juce::String& sessionId);

    /** Queues the end-of-standby notice for a session. */
    void resumeSession (const juce::String& sessionId);

    /** Queues the report of the listeners' buffer, the plug-in version and the host's name (the last two
        are left out when empty). */
    void updateSessionBuffer (const juce::String& studioId, int bufferMs, const juce::String& pluginVersion,
                              const juce::String& hostName);

    /** Queues a prepared job; the operations above build theirs and call this. */
    void enqueue (const SignalingJob& job);

    //==============================================================================
    /** Obtains the session control token, synchronously (at most 5 s). A failure keeps the previous token. */
    void requestControlToken (const juce::String& studioId);

    /** Starts a session locally: stores the session id and the listen URL, then calls onSessionCreated. */
    void startSession (const juce::String& studioId);

    /** "X-Session-Token: <token>" once a token is held, otherwise empty. */
    juce::String getSessionTokenHeader() const;

    /** The studio's private key, sent with every request about its session from now on. Any thread. */
    void setStudioKey (const juce::String& key);

    /** The header lines of a request about the session: the studio key and, once held, the session token. */
    juce::String getAuthHeaders() const;

    /** Asks the running poll to end at its next check; returns whether that had already been asked. */
    bool requestStop();

    /** Returns when no job is queued or running, or after timeoutMs of real time. */
    void waitUntilIdle (int timeoutMs);

    /** Ends the running poll at its next check, drops every queued job and forgets the session id and the
        listen URL. A running job finishes; the token stays. */
    void cancelAll();

    //==============================================================================
    juce::String getBaseUrl() const { return baseUrl; }
    juce::String getSessionId() const;
    juce::String getListenUrl() const;

    /** The trust settings to use for requests made outside the client, such as the session DELETE. */
    const HttpTransportOptions& getTransportOptions() const noexcept { return transportOptions; }

    int getListenerCount() const noexcept { return listenerCount.load(); }
    int getAnsweredCount() const noexcept { return answeredCount.load(); }
    int getNotListeningCount() const noexcept { return notListeningCount.load(); }
    int getConsecutivePollFailures() const noexcept { return consecutivePollFailures.load(); }

private:
    friend class ListenerPoll;

    // Written by the listener poll on the signalling thread, read anywhere.
    std::atomic<int> listenerCount{0};
    std::atomic<int> answeredCount{0};
    std::atomic<int> notListeningCount{0};
    std::atomic<int> consecutivePollFailures{0};

    const juce::String baseUrl;
    const HttpTransportOptions transportOptions;

    mutable std::mutex sessionMutex; // guards sessionId and listenUrl; never held with another lock
    juce::String sessionId;          // message thread writes (startSession, cancelAll)
    juce::String listenUrl;          // message thread writes (startSession, cancelAll)

    std::unique_ptr<SignalingCore> core;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SignalingClient)
};
