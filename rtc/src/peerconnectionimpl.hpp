#pragma once

#include "certificate.hpp"
#include "dispatcher.hpp"
#include "dtlstransport.hpp"
#include "iceagent.hpp"
#include "liveness.hpp"
#include "looptimer.hpp"
#include "rtc/peerconnection.hpp"
#include "srtpsession.hpp"
#include "trackimpl.hpp"

#include <atomic>
#include <chrono>
#include <mutex>

namespace rtc::impl
{

/** Limits of the connection's life, in the spirit of RFC 7675 consent and browsers' own timers. */
struct Timeouts
{
    /** From applying the answer until DTLS has connected. */
    std::chrono::milliseconds connect{30'000};
    /** Silence from the peer (no ICE check, no RTCP, no DTLS) after which a connected peer counts as
        Disconnected; it is still fed, and Connected again as soon as it is heard. */
    std::chrono::milliseconds disconnect{12'000};
    /** Silence after which it has Failed (consent expiry, RFC 7675 section 5.1). */
    std::chrono::milliseconds fail{30'000};
    /** How often the silence is checked. */
    std::chrono::milliseconds livenessCheck{500};
};

/** Replaces the timeouts of connections created afterwards; nullopt restores the defaults. */
void setTimeoutsForTesting (std::optional<Timeouts> timeouts);

class PeerConnection final : public std::enable_shared_from_this<PeerConnection>
{
public:
    using State = rtc::PeerConnection::State;
    using GatheringState = rtc::PeerConnection::GatheringState;

    explicit PeerConnection (Configuration config);
    ~PeerConnection();

    PeerConnection (const PeerConnection&) = delete;
    PeerConnection& operator= (const PeerConnection&) = delete;

    const Configuration& config() const { return mConfig; }
    State state() const { return mState.load(); }
    GatheringState gatheringState() const { return mGatheringState.load(); }
    std::optional<Description> localDescription() const;
    std::optional<Description> remoteDescription() const;

    std::shared_ptr<Track> addTrack (Description::Media description);
    void setLocalDescription (Description::Type type, const LocalDescriptionInit& init);
    void setRemoteDescription (Description description);
    void addRemoteCandidate (Candidate candidate);
    void gatherLocalCandidates (std::vector<IceServer> additionalIceServers);

    /** Ends the connection and reports Closed. */
    void close();
    /** Ends the connection without any further callback (the owner is going away). */
    void closeSilently();

    struct Callbacks
    {
        std::function<void (Description)> localDescription;
        std::function<void (Candidate)> localCandidate;
        std::function<void (State)> stateChange;
        std::function<void (GatheringState)> gatheringStateChange;
    };
    template <typename F> void setCallback (F Callbacks::*slot, F callback)
    {
        std::lock_guard lock (mCallbacksMutex);
        mCallbacks.*slot = std::move (callback);
    }
    void resetCallbacks();

    bool selectedPair (Candidate* local, Candidate* remote) const;
    std::size_t bytesSent() const { return mBytesSent.load(); }
    std::size_t bytesReceived() const { return mBytesReceived.load(); }
    std::optional<std::chrono::milliseconds> rtt() const;

    /** True while SRTP is keyed and the connection neither failed nor closed. */
    bool isMediaReady() const { return mMediaReady.load(); }

    /** Protects one RTP or RTCP packet and hands it to the ICE agent; from any thread. */
    bool sendMedia (const std::byte* data, std::size_t size);

private:
    template <typename F, typename... Args> void emit (F Callbacks::*slot, Args... args);
    bool changeState (State state);
    void changeGatheringState (GatheringState state);
    void stopTransports (bool closeDtls);

    // ICE thread
    void handleLocalCandidate (const std::string& text);
    void handleGatheringDone();
    void handleIceState (IceAgent::State state);
    void handleDatagram (const std::byte* data, std::size_t size);
    void handleRtcp (const std::byte* data, std::size_t size);
    void createDtls (CertificateFingerprint fingerprint, bool isClient);
    void handleDtlsConnected (const SrtpKeys& keys);
    void rescheduleDtlsTimer();
    void checkLiveness();
    void notePeerAlive();
    void fail (const std::string& reason);

    const Configuration mConfig;
    const Timeouts mTimeouts;
    std::shared_ptr<Certificate> mCertificate;
    Dispatcher mDispatcher;
    std::unique_ptr<IceAgent> mIce;

    std::atomic<State> mState{State::New};
    std::atomic<GatheringState> mGatheringState{GatheringState::New};

    mutable std::mutex mMutex; // guards the four below and state transitions
    std::optional<Description> mLocalDescription;
    std::optional<Description> mRemoteDescription;
    std::vector<std::shared_ptr<Track>> mTracks;
    bool mClosing = false;

    mutable std::mutex mCallbacksMutex; // guards mCallbacks
    Callbacks mCallbacks;

    // Written and read on the ICE thread only.
    std::unique_ptr<DtlsTransport> mDtls;
    std::unique_ptr<LoopTimer> mDtlsTimer;
    std::unique_ptr<LoopTimer> mConnectTimer;
    std::unique_ptr<LoopTimer> mLivenessTimer;
    std::unique_ptr<SrtpSession> mSrtpIn;
    bool mIceConnected = false;
    bool mRemoteGatheringDone = false;
    PeerLiveness mLiveness;

    std::mutex mSendMutex; // guards mSrtpOut, which senders on any thread share
    std::unique_ptr<SrtpSession> mSrtpOut;
    std::atomic<bool> mMediaReady{false};

    std::atomic<std::size_t> mBytesSent{0};
    std::atomic<std::size_t> mBytesReceived{0};
    std::atomic<std::int64_t> mRttMicros{-1};
};

const char* toString (PeerConnection::State state);

} // namespace rtc::impl
