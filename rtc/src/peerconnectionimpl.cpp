/*
 * Implements the offering side of a DTLS-SRTP peer connection over libnice. setLocalDescription
 * builds the offer and starts candidate gathering. setRemoteDescription checks the answer, queues
 * DTLS creation on the ICE thread and feeds the agent the peer's credentials and candidates.
 * Datagrams from the ICE thread go to DTLS or, after the handshake, through SRTP RTCP unprotection
 * to the tracks and the RTT estimate. A liveness timer then moves the state between Connected,
 * Disconnected and Failed. Owner callbacks run on a separate dispatcher thread through emit;
 * mMutex guards descriptions, tracks and state changes, and mSendMutex guards the outbound SRTP
 * session used by sendMedia.
 */
#include "peerconnectionimpl.hpp"

#include "clock.hpp"
#include "demux.hpp"
#include "logger.hpp"
#include "parsing.hpp"
#include "rtcp.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <random>
#include <stdexcept>

namespace rtc::impl
{
namespace
{

// Used as the DTLS MTU when the configuration gives none.
constexpr std::size_t DefaultMtu = 1200;
// Caps the configured MTU, received RTCP and sent packets, and sizes the stack buffers below.
constexpr std::size_t MaxPacketSize = 1500;

std::mutex timeoutsMutex;
// When set, this overrides the default timeouts for connections built afterwards; each connection
// copies the timeouts once, in its constructor.
std::optional<Timeouts> testTimeouts;

Timeouts currentTimeouts()
{
    std::lock_guard lock (timeoutsMutex);
    return testTimeouts.value_or (Timeouts{});
}

std::shared_ptr<Certificate> loadCertificate (const Configuration& config)
{
    // Neither file given means a fresh generated certificate. Giving only one of the two files
    // throws, and giving both loads them, using the optional key password.
    if (! config.certificatePemFile && ! config.keyPemFile)
        return Certificate::generate();
    if (! config.certificatePemFile || ! config.keyPemFile)
        throw std::invalid_argument ("A DTLS certificate needs both the certificate and its private key");
    return Certificate::fromPem (*config.certificatePemFile, *config.keyPemFile, config.keyPemPass);
}

IceAgent::Settings iceSettings (const Configuration& config)
{
    IceAgent::Settings settings;
    settings.iceServers = config.iceServers;
    // Relay-only gathering is requested exactly when the transport policy is Relay.
    settings.relayOnly = config.iceTransportPolicy == TransportPolicy::Relay;
    settings.enableIceTcp = config.enableIceTcp;
    settings.portRangeBegin = config.portRangeBegin;
    settings.portRangeEnd = config.portRangeEnd;
    settings.bindAddress = config.bindAddress;
    return settings;
}

void checkCredential (const std::optional<std::string>& value, std::size_t minimum, const char* what)
{
    // A missing value and an invalid one throw with different messages, so the owner can tell them
    // apart.
    if (! value)
        throw std::invalid_argument (std::string ("Session description without ") + what);
    // The minimum is given by the caller, 4 for a ufrag and 22 for a pwd. For example, a
    // 21-character pwd, a 300-character ufrag, or one containing '-' is rejected.
    if (value->size() < minimum || value->size() > 256 || ! isIceChars (*value))
        throw std::invalid_argument (std::string ("Session description with an invalid ") + what);
}

std::string randomIceString (std::size_t length)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<unsigned char> bytes (length);
    // Failure of the random generator throws instead of falling back to weaker values.
    if (RAND_bytes (bytes.data(), static_cast<int> (length)) != 1)
        throw std::runtime_error ("No randomness for ICE credentials");
    std::string text (length, 'A');
    for (std::size_t i = 0; i < length; ++i)
        text[i] = alphabet[bytes[i] % 64];
    return text;
}

/** A random 62-bit number: the "o=" session id must fit a signed 64-bit integer (RFC 8866 section 5.2). */
std::string randomSessionId()
{
    std::random_device device;
    const auto high = static_cast<std::uint64_t> (device()) << 32;
    // Two 32-bit draws are joined into 64 bits and shifted right by 2, which leaves at most 62
    // bits. Or-ing in 1 makes the id odd, so it is never zero.
    return std::to_string (((high | device()) >> 2) | 1u);
}

} // namespace

void setTimeoutsForTesting (std::optional<Timeouts> timeouts)
{
    // Passing nullopt restores the defaults for later connections; connections already built keep
    // their copy.
    std::lock_guard lock (timeoutsMutex);
    testTimeouts = timeouts;
}

const char* toString (PeerConnection::State state)
{
    switch (state)
    {
    case PeerConnection::State::New:
        return "New";
    case PeerConnection::State::Connecting:
        return "Connecting";
    case PeerConnection::State::Connected:
        return "Connected";
    case PeerConnection::State::Disconnected:
        return "Disconnected";
    case PeerConnection::State::Failed:
        return "Failed";
    case PeerConnection::State::Closed:
        return "Closed";
    }
    // Reached only for a value outside the enum.
    return "Unknown";
}

// ---------------------------------------------------------------------------------------------------------
// Construction and teardown

PeerConnection::PeerConnection (Configuration config)
    : mConfig (std::move (config)), mTimeouts (currentTimeouts()), mCertificate (loadCertificate (mConfig)),
      mDispatcher ("rtc-callbacks"), mLiveness (mTimeouts.disconnect, mTimeouts.fail)
{
    // An MTU, when given, must lie between 576 and MaxPacketSize, so the value lies in [576,
    // 1500].
    if (mConfig.mtu && (*mConfig.mtu < 576 || *mConfig.mtu > MaxPacketSize))
        throw std::invalid_argument ("MTU out of range");
    // Every ICE server needs a hostname and a nonzero port before anything is started.
    for (const auto& server : mConfig.iceServers)
        if (server.hostname.empty() || server.port == 0)
            throw std::invalid_argument ("ICE server without host or port");

    IceAgent::Callbacks callbacks;
    // The callbacks capture a raw this. The destructor joins the ICE thread before any member
    // goes, so no callback can arrive after destruction.
    callbacks.onLocalCandidate = [this] (const std::string& text) { handleLocalCandidate (text); };
    callbacks.onGatheringDone = [this] { handleGatheringDone(); };
    callbacks.onStateChange = [this] (IceAgent::State state) { handleIceState (state); };
    callbacks.onDatagram = [this] (const std::byte* data, std::size_t size) { handleDatagram (data, size); };
    callbacks.onPeerTraffic = [this] { notePeerAlive(); };
    mIce = std::make_unique<IceAgent> (iceSettings (mConfig), std::move (callbacks));
    // The three timers run on the agent's loop, so they can be built only after mIce exists.
    mDtlsTimer = std::make_unique<LoopTimer> (*mIce);
    mConnectTimer = std::make_unique<LoopTimer> (*mIce);
    mLivenessTimer = std::make_unique<LoopTimer> (*mIce);
}

PeerConnection::~PeerConnection()
{
    // Drops the owner's callbacks and waits for a running one before the threads are torn down.
    closeSilently();
    // The ICE thread ends first: after this no datagram, timer or libnice signal can reach the members below.
    // Its timers go while the loop's context still exists.
    mIce->join();
    mDtlsTimer.reset();
    mConnectTimer.reset();
    mLivenessTimer.reset();
    // The DTLS transport sends through mIce, so it is destroyed before the agent.
    mDtls.reset();
    mIce.reset();
    // Emits queued by the teardown hold only weak pointers, so they do nothing when the dispatcher
    // drains them.
    mDispatcher.stop();
}

void PeerConnection::close()
{
    {
        std::lock_guard lock (mMutex);
        // mClosing makes close run once; a second call, or one after closeSilently, returns at
        // once.
        if (mClosing)
            return;
        mClosing = true;
    }
    RTC_LOG (Info) << "Closing peer connection";
    changeState (State::Closed);
    // Callbacks hold the owner's objects; let them go once Closed has been delivered.
    mDispatcher.post (
        [weak = weak_from_this()]
        {
            if (auto self = weak.lock())
                self->resetCallbacks();
        });
    // Called with true, so a running DTLS session also sends its close to the peer.
    stopTransports (true);
}

void PeerConnection::closeSilently()
{
    // After this returns, no callback of the owner's runs any more: later ones find no callback, and one that
    // is running now is waited for (unless it is the caller).
    resetCallbacks();
    mDispatcher.waitUntilIdle();
    {
        std::lock_guard lock (mMutex);
        // When a close has already started, the callbacks are still dropped above, but the
        // transports are not stopped a second time.
        if (mClosing)
            return;
        mClosing = true;
    }
    // The Closed state is still emitted, but with the callbacks already dropped no owner code sees
    // it.
    changeState (State::Closed);
    stopTransports (true);
}

void PeerConnection::stopTransports (bool closeDtls)
{
    // Cleared first, so peer traffic arriving during teardown cannot move the state back to
    // Connected.
    mMediaReady = false;
    {
        std::lock_guard lock (mSendMutex);
        // Dropping the outbound session under the send lock makes every later sendMedia return
        // false.
        mSrtpOut.reset();
    }
    std::vector<std::shared_ptr<Track>> tracks;
    {
        std::lock_guard lock (mMutex);
        // The tracks are copied under mMutex and closed after it is released, so closing a track
        // does not run with the lock held.
        tracks = mTracks;
    }
    for (const auto& track : tracks)
        track->close();
    // Timers and DTLS belong to the ICE thread, so stopping them is posted there instead of done
    // from the caller's thread.
    mIce->post (
        [this, closeDtls]
        {
            mDtlsTimer->stop();
            mConnectTimer->stop();
            mLivenessTimer->stop();
            if (mDtls && closeDtls)
                mDtls->close();
        });
    mIce->shutdown();
}

void PeerConnection::resetCallbacks()
{
    Callbacks dropped;
    {
        std::lock_guard lock (mCallbacksMutex);
        // Swapping into a local object means the old functions, and whatever they captured, are
        // destroyed after mCallbacksMutex is released.
        std::swap (dropped, mCallbacks);
    }
}

// ---------------------------------------------------------------------------------------------------------
// State

template <typename F, typename... Args> void PeerConnection::emit (F Callbacks::*slot, Args... args)
{
    mDispatcher.post (
        [weak = weak_from_this(), slot, args...]
        {
            auto self = weak.lock();
            if (! self)
                return;
            F callback;
            {
                std::lock_guard lock (self->mCallbacksMutex);
                // The slot is read when the task runs, not when it was posted, so a reset in
                // between silences the task.
                callback = self->mCallbacks.*slot;
            }
            if (callback)
                callback (args...);
        });
}

bool PeerConnection::changeState (State state)
{
    std::lock_guard lock (mMutex);
    const auto current = mState.load();
    // Closed is final, and a repeat of the current state is not emitted. The result tells the
    // caller whether anything changed.
    if (current == state || current == State::Closed)
        return false;
    // From Failed only Closed is allowed; for example, Failed to Connecting is refused and returns
    // false.
    if (current == State::Failed && state != State::Closed)
        return false;
    mState = state;
    RTC_LOG (Info) << "Peer connection state " << toString (state);
    // Posted under the lock so that callbacks keep the order of the transitions.
    emit (&Callbacks::stateChange, state);
    return true;
}

void PeerConnection::changeGatheringState (GatheringState state)
{
    std::lock_guard lock (mMutex);
    // A repeated state is not emitted, and once closing has begun the gathering state no longer
    // changes.
    if (mGatheringState.load() == state || mClosing)
        return;
    mGatheringState = state;
    RTC_LOG (Info) << "ICE gathering state "
                   << (state == GatheringState::InProgress ? "InProgress"
                       : state == GatheringState::Complete ? "Complete"
                                                           : "New");
    emit (&Callbacks::gatheringStateChange, state);
}

std::optional<Description> PeerConnection::localDescription() const
{
    std::lock_guard lock (mMutex);
    return mLocalDescription;
}

std::optional<Description> PeerConnection::remoteDescription() const
{
    std::lock_guard lock (mMutex);
    return mRemoteDescription;
}

std::optional<std::chrono::milliseconds> PeerConnection::rtt() const
{
    const auto micros = mRttMicros.load();
    // A negative value means no round-trip time has been measured yet.
    if (micros < 0)
        return std::nullopt;
    // Integer division truncates; for example, 1999 microseconds are reported as 1 ms.
    return std::chrono::milliseconds (micros / 1000);
}

bool PeerConnection::selectedPair (Candidate* local, Candidate* remote) const
{
    std::string localText;
    std::string remoteText;
    if (! mIce->selectedPair (localText, remoteText))
        return false;
    const auto mid = [&]
    {
        std::lock_guard lock (mMutex);
        // Both candidates get the bundle mid of the local description, or an empty mid before an
        // offer exists.
        return mLocalDescription ? mLocalDescription->bundleMid() : std::string();
    }();
    if (local)
        *local = Candidate (localText, mid);
    if (remote)
        *remote = Candidate (remoteText, mid);
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Signalling

std::shared_ptr<Track> PeerConnection::addTrack (Description::Media description)
{
    // A track needs a non-empty mid that no other track has. It must be added before the offer and
    // while the connection is open.
    if (description.mid().empty())
        throw std::invalid_argument ("A track needs a mid");
    std::lock_guard lock (mMutex);
    if (mClosing)
        throw std::logic_error ("The peer connection is closed");
    if (mLocalDescription)
        throw std::logic_error ("Tracks must be added before the offer is made");
    for (const auto& track : mTracks)
        if (track->mid() == description.mid())
            throw std::invalid_argument ("Duplicate mid \"" + description.mid() + "\"");
    // The track keeps only a weak pointer back to the connection, so tracks do not keep it alive.
    auto track = std::make_shared<Track> (weak_from_this(), std::move (description));
    mTracks.push_back (track);
    return track;
}

void PeerConnection::setLocalDescription (Description::Type type, const LocalDescriptionInit& init)
{
    // Only offers can be made; Unspec is accepted and treated as an offer.
    if (type != Description::Type::Offer && type != Description::Type::Unspec)
        throw std::logic_error ("This peer connection only makes offers");
    // Credentials the owner supplies are checked before any state is touched, so an invalid one
    // leaves the connection unchanged.
    if (init.iceUfrag)
        checkCredential (init.iceUfrag, 4, "ICE ufrag");
    if (init.icePwd)
        checkCredential (init.icePwd, 22, "ICE pwd");

    Description offer;
    {
        std::lock_guard lock (mMutex);
        if (mClosing)
            throw std::logic_error ("The peer connection is closed");
        // A second call returns quietly and keeps the first offer, so the session id and
        // credentials stay stable.
        if (mLocalDescription)
            return;
        // When only one credential is supplied, the other is random: an 8-character ufrag or a
        // 24-character pwd.
        if (init.iceUfrag || init.icePwd)
            mIce->setLocalCredentials (init.iceUfrag.value_or (randomIceString (8)),
                                       init.icePwd.value_or (randomIceString (24)));
        offer.mType = Description::Type::Offer;
        // actpass leaves the DTLS role to the answerer; setRemoteDescription reads its choice.
        offer.mRole = Description::Role::ActPass;
        offer.mSessionId = randomSessionId();
        offer.setIceCredentials (mIce->localUfrag(), mIce->localPwd());
        offer.setFingerprint (mCertificate->fingerprint());
        offer.addIceOption ("trickle");
        for (const auto& track : mTracks)
            offer.addMedia (track->description());
        mLocalDescription = offer;
        // Posted before gathering starts below, so the owner receives the offer before any local
        // candidate.
        emit (&Callbacks::localDescription, offer);
    }
    RTC_LOG (Info) << "Local description set (offer)";
    // Has no effect if gathering has already started.
    gatherLocalCandidates ({});
}

void PeerConnection::gatherLocalCandidates (std::vector<IceServer> additionalIceServers)
{
    {
        std::lock_guard lock (mMutex);
        // Gathering starts only from New, so repeated calls after the first do nothing.
        if (mClosing || mGatheringState.load() != GatheringState::New)
            return;
    }
    // The InProgress state is posted before the agent starts, so it reaches the owner before the
    // first candidate.
    changeGatheringState (GatheringState::InProgress);
    mIce->gatherCandidates (std::move (additionalIceServers));
}

void PeerConnection::setRemoteDescription (Description description)
{
    description.hintType (Description::Type::Answer);
    if (description.type() != Description::Type::Answer && description.type() != Description::Type::Pranswer)
        throw std::logic_error ("This peer connection only takes answers");

    // The answer must carry a ufrag of at least 4 and a pwd of at least 22 ICE characters, plus a
    // DTLS fingerprint.
    checkCredential (description.iceUfrag(), 4, "ICE ufrag");
    checkCredential (description.icePwd(), 22, "ICE pwd");
    const auto fingerprint = description.fingerprint();
    if (! fingerprint)
        throw std::invalid_argument ("Session description without a DTLS fingerprint");

    bool isClient = false;
    std::vector<Candidate> candidates;
    {
        std::lock_guard lock (mMutex);
        if (mClosing)
            throw std::logic_error ("The peer connection is closed");
        if (! mLocalDescription)
            throw std::logic_error ("An answer arrived before the offer was made");
        if (mRemoteDescription)
            throw std::logic_error ("The answer has already been applied");
        // An answer without media is accepted only when the offer had none either.
        if (description.mediaCount() == 0 && mLocalDescription->mediaCount() > 0)
            throw std::invalid_argument ("The answer has no media section");
        for (int i = 0; i < description.mediaCount(); ++i)
        {
            const auto& media = description.media (i);
            // A substring test, so both "UDP/TLS/RTP/SAVPF" and "RTP/SAVP" pass.
            if (media.protocol().find ("RTP/SAVP") == std::string::npos)
                throw std::invalid_argument ("The answer's media section is not DTLS-SRTP");
            if (media.isRemoved())
                throw std::invalid_argument ("The answer rejected media section \"" + media.mid() + "\"");
        }
        // The answerer picks its DTLS role; "actpass" is not valid in an answer, and a missing or invalid one
        // means "active" (RFC 4145 section 4), which makes us the server.
        isClient = description.role() == Description::Role::Passive;
        const auto mid = mLocalDescription->bundleMid();
        // Each candidate from the answer is given the local bundle mid.
        for (auto candidate : description.candidates())
        {
            candidate.hintMid (mid);
            candidates.push_back (std::move (candidate));
        }
        // The answer is stored only after every check has passed, so a rejected answer leaves no
        // trace and another can be applied.
        mRemoteDescription = description;
    }
    RTC_LOG (Info) << "Remote description set (answer), DTLS role " << (isClient ? "client" : "server");

    // mDtls is used only on the ICE thread, so its creation is queued there with the fingerprint
    // and role copied into the task.
    mIce->post ([this, fingerprint = *fingerprint, isClient] { createDtls (fingerprint, isClient); });
    mIce->setRemoteCredentials (*description.iceUfrag(), *description.icePwd());
    changeState (State::Connecting);
    // Candidates from the answer go through the same checks as trickled ones; the lock is released
    // by now, which addRemoteCandidate needs, since it takes the lock itself.
    for (const auto& candidate : candidates)
        addRemoteCandidate (candidate);
    if (description.ended())
    {
        // The flag is set on the ICE thread, where handleIceState reads it, so an ICE failure can
        // end the connection once the peer has sent all its candidates.
        mIce->post ([this] { mRemoteGatheringDone = true; });
        mIce->setRemoteGatheringDone();
    }
}

void PeerConnection::addRemoteCandidate (Candidate candidate)
{
    {
        std::lock_guard lock (mMutex);
        // A candidate before the answer throws even during closing, while one after closing is
        // silently ignored.
        if (! mRemoteDescription)
            throw std::logic_error ("A remote candidate arrived before the answer");
        if (mClosing)
            return;
    }
    if (candidate.candidate().empty())
        throw std::invalid_argument ("Empty ICE candidate");
    // Unresolved or unusable candidates are logged and skipped rather than thrown, so one bad
    // candidate does not stop the others.
    if (! candidate.isResolved())
    {
        RTC_LOG (Info) << "Skipping remote candidate with unresolvable address "
                       << candidate.address().value_or ("");
        return;
    }
    if (! mIce->addRemoteCandidate (candidate))
        RTC_LOG (Info) << "Skipping remote candidate the agent cannot use: " << candidate.candidate();
}

// ---------------------------------------------------------------------------------------------------------
// ICE thread

void PeerConnection::handleLocalCandidate (const std::string& text)
{
    Candidate candidate;
    {
        std::lock_guard lock (mMutex);
        if (mClosing)
            return;
        try
        {
            candidate =
                Candidate (text, mLocalDescription ? mLocalDescription->bundleMid() : std::string ("0"));
        }
        catch (const std::exception& e)
        {
            RTC_LOG (Warning) << "Dropping a local candidate: " << e.what();
            return;
        }
        if (mLocalDescription)
            mLocalDescription->addCandidate (candidate);
    }
    emit (&Callbacks::localCandidate, candidate);
}

void PeerConnection::handleGatheringDone()
{
    {
        std::lock_guard lock (mMutex);
        // Marks the stored offer as complete before the Complete state is posted.
        if (mLocalDescription)
            mLocalDescription->endCandidates();
    }
    changeGatheringState (GatheringState::Complete);
}

void PeerConnection::handleIceState (IceAgent::State state)
{
    switch (state)
    {
    case IceAgent::State::Connected:
        // Only the first Connected report acts; later ones, for example after ICE reselects a
        // pair, change nothing.
        if (mIceConnected)
            return;
        mIceConnected = true;
        if (mDtls)
        {
            mDtls->start(); // a client sends its ClientHello; a server is already listening
            rescheduleDtlsTimer();
        }
        break;
    case IceAgent::State::Failed:
        // Before the first connection a trickling peer may still send candidates that work, so only a peer
        // that said it had no more candidates, or a lost consent afterwards, ends the connection here; the
        // connect timeout covers the rest.
        if (mIceConnected || mRemoteGatheringDone)
            fail ("ICE failed");
        break;
    default:
        break;
    }
}

void PeerConnection::createDtls (CertificateFingerprint fingerprint, bool isClient)
{
    // Creates the transport at most once, and never once the connection is Closed.
    if (mDtls || state() == State::Closed)
        return;
    DtlsTransport::Callbacks callbacks;
    // DTLS records go out through the selected ICE pair.
    callbacks.send = [this] (const std::byte* data, std::size_t size) { return mIce->send (data, size); };
    callbacks.onConnected = [this] (const SrtpKeys& keys) { handleDtlsConnected (keys); };
    callbacks.onFailed = [this] (const std::string& reason) { fail (reason); };
    callbacks.onClosed = [this]
    {
        RTC_LOG (Info) << "The peer closed the connection";
        mMediaReady = false;
        // A close from the peer moves straight to Closed without passing through Failed.
        changeState (State::Closed);
    };
    try
    {
        mDtls = std::make_unique<DtlsTransport> (mCertificate, std::move (fingerprint), isClient,
                                                 mConfig.mtu.value_or (DefaultMtu), std::move (callbacks));
    }
    catch (const std::exception& e)
    {
        // A transport that cannot be built fails the connection instead of letting the exception
        // escape on the ICE thread.
        fail (e.what());
        return;
    }
    // Starts when the answer's DTLS transport exists. When it fires, it fails the connection only
    // if the state is still New or Connecting.
    mConnectTimer->start (mTimeouts.connect,
                          [this]
                          {
                              if (state() == State::Connecting || state() == State::New)
                                  fail ("Timed out while connecting");
                          });
}

void PeerConnection::rescheduleDtlsTimer()
{
    const auto timeout = mDtls ? mDtls->nextTimeout() : std::nullopt;
    // With no transport or no pending retransmission the timer is stopped.
    if (! timeout)
    {
        mDtlsTimer->stop();
        return;
    }
    mDtlsTimer->start (*timeout,
                       [this]
                       {
                           if (! mDtls)
                               return;
                           // Each firing lets DTLS retransmit and then re-arms the timer for its
                           // next deadline, so retransmissions go on only as long as DTLS asks for
                           // them.
                           mDtls->handleTimeout();
                           rescheduleDtlsTimer();
                       });
}

void PeerConnection::handleDtlsConnected (const SrtpKeys& keys)
{
    std::unique_ptr<SrtpSession> outbound;
    try
    {
        // Both sessions are built before either is published; if one fails, mSrtpOut stays empty
        // and sendMedia keeps refusing.
        outbound = std::make_unique<SrtpSession> (keys.profile, SrtpSession::Direction::Outbound, keys.local);
        mSrtpIn = std::make_unique<SrtpSession> (keys.profile, SrtpSession::Direction::Inbound, keys.remote);
    }
    catch (const std::exception& e)
    {
        fail (std::string ("SRTP setup failed: ") + e.what());
        return;
    }
    {
        std::lock_guard lock (mSendMutex);
        mSrtpOut = std::move (outbound);
    }
    mConnectTimer->stop();
    // The silence clock starts at the handshake, so the pre-connection time does not count against
    // the peer.
    mLiveness.heard (steadyNow());
    // Media is marked ready and the outbound session installed before Connected is emitted, so an
    // owner sending from the Connected callback succeeds.
    mMediaReady = true;
    changeState (State::Connected);
    mLivenessTimer->start (mTimeouts.livenessCheck, [this] { checkLiveness(); });
}

void PeerConnection::checkLiveness()
{
    const auto current = state();
    // In any other state the timer is not re-armed, which ends liveness checking.
    if (current != State::Connected && current != State::Disconnected)
        return;
    const auto now = steadyNow();
    switch (mLiveness.verdict (now))
    {
    case PeerLiveness::Verdict::Failed:
        // Returns without re-arming, since fail stops the timer anyway.
        fail ("The peer stopped answering");
        return;
    case PeerLiveness::Verdict::Disconnected:
        // The warning and the change to Disconnected happen only on the way down from Connected,
        // not at each check while silent.
        if (current == State::Connected)
        {
            RTC_LOG (Warning) << "Nothing from the peer for " << mLiveness.silence (now).count() << " ms";
            changeState (State::Disconnected);
        }
        break;
    case PeerLiveness::Verdict::Alive:
        break;
    }
    // The timer fires once per start, so each check arms the next.
    mLivenessTimer->start (mTimeouts.livenessCheck, [this] { checkLiveness(); });
}

void PeerConnection::notePeerAlive()
{
    mLiveness.heard (steadyNow());
    // Recovery needs media to be ready, so traffic before the handshake or after teardown does not
    // lead to Connected.
    if (state() == State::Disconnected && mMediaReady)
    {
        RTC_LOG (Info) << "The peer is answering again";
        changeState (State::Connected);
    }
}

void PeerConnection::fail (const std::string& reason)
{
    const auto current = state();
    // A connection that has already failed or closed is left alone, so the reason is logged only
    // once.
    if (current == State::Failed || current == State::Closed)
        return;
    RTC_LOG (Warning) << "Peer connection failed: " << reason;
    mMediaReady = false;
    {
        std::lock_guard lock (mSendMutex);
        // Dropping the outbound session under the send lock makes concurrent sendMedia calls fail
        // from here on.
        mSrtpOut.reset();
    }
    mConnectTimer->stop();
    mLivenessTimer->stop();
    // A connected peer that is lost passes through Disconnected, as one that falls silent does, so that
    // owners see the same sequence however the loss was noticed (consent expiry, ICMP, fatal alert).
    if (current == State::Connected)
        changeState (State::Disconnected);
    changeState (State::Failed);
}

void PeerConnection::handleDatagram (const std::byte* data, std::size_t size)
{
    // Every datagram counts, DTLS and undecryptable ones included.
    mBytesReceived += size;
    // Any datagram from the peer counts as a sign of life, before it is classified.
    notePeerAlive();
    switch (classifyPacket (data, size))
    {
    case PacketKind::Dtls:
        if (mDtls)
        {
            mDtls->handleDatagram (data, size);
            // Incoming DTLS can change the next retransmission deadline, so the timer is re-armed
            // after each record.
            rescheduleDtlsTimer();
        }
        break;
    case PacketKind::Rtcp:
        handleRtcp (data, size);
        break;
    default:
        break; // this side receives no media; STUN never reaches here (libnice answers it, the agent notes
               // it)
    }
}

void PeerConnection::handleRtcp (const std::byte* data, std::size_t size)
{
    // RTCP is ignored before the handshake has built the inbound session, and when it is larger
    // than the buffer.
    if (! mSrtpIn || size > MaxPacketSize)
        return;
    std::array<std::byte, MaxPacketSize> buffer;
    // Unprotection works in place and shortens length, so the datagram is first copied into a
    // local buffer.
    std::memcpy (buffer.data(), data, size);
    std::size_t length = size;
    // Packets that fail authentication or replay checks are dropped.
    if (! mSrtpIn->unprotectRtcp (buffer.data(), length))
        return;

    std::vector<std::shared_ptr<Track>> tracks;
    {
        std::lock_guard lock (mMutex);
        tracks = mTracks;
    }
    // Arrival is taken in NTP time, the format report blocks use for their timestamps.
    const auto arrival = toNtp (std::chrono::system_clock::now());
    RTC_LOG (Verbose) << "RTCP from the peer, " << length << " bytes";
    parseRtcpReportBlocks (buffer.data(), length,
                           [&] (const ReportBlock& block)
                           {
                               // A report block updates the RTT only when its source SSRC belongs
                               // to one of the tracks; with several matches the last one processed
                               // wins.
                               for (const auto& track : tracks)
                               {
                                   const auto ssrcs = track->description().getSSRCs();
                                   if (std::find (ssrcs.begin(), ssrcs.end(), block.sourceSsrc) ==
                                       ssrcs.end())
                                       continue;
                                   if (const auto rtt = roundTripTime (block, arrival))
                                       mRttMicros = rtt->count();
                               }
                           });

    message_vector messages;
    for (const auto& track : tracks)
    {
        // The vector is rebuilt for each track, since handlers get it by reference and may change
        // or empty it.
        messages.assign (1, binary (buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t> (length)));
        track->deliverIncoming (messages);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Media

bool PeerConnection::sendMedia (const std::byte* data, std::size_t size)
{
    // Packets shorter than 8 bytes or longer than MaxPacketSize are refused before any copy.
    if (size < 8 || size > MaxPacketSize)
        return false;
    // The extra room holds the authentication trailer SRTP appends; the capacity passed to protect
    // below bounds it.
    std::array<std::byte, MaxPacketSize + SrtpSession::MaxTrailer> buffer;
    std::memcpy (buffer.data(), data, size);
    std::size_t length = size;
    // The plaintext decides between RTCP and RTP protection.
    const bool rtcp = classifyPacket (data, size) == PacketKind::Rtcp;
    {
        // The lock is held through protection, so fail or stopTransports cannot drop the session
        // mid-use, and concurrent senders do not use it at the same time.
        std::lock_guard lock (mSendMutex);
        if (! mSrtpOut)
            return false;
        const bool ok = rtcp ? mSrtpOut->protectRtcp (buffer.data(), length, buffer.size())
                             : mSrtpOut->protectRtp (buffer.data(), length, buffer.size());
        if (! ok)
            return false;
    }
    if (! mIce->send (buffer.data(), length))
        return false;
    // The count is of protected bytes actually handed to ICE, trailer included.
    mBytesSent += length;
    return true;
}

} // namespace rtc::impl
