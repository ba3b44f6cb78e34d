#pragma once

#include "candidate.hpp"
#include "configuration.hpp"
#include "description.hpp"
#include "track.hpp"

#include <chrono>
#include <iosfwd>

namespace rtc
{

/** Options of setLocalDescription. */
struct LocalDescriptionInit
{
    std::optional<std::string> iceUfrag;
    std::optional<std::string> icePwd;
};

/** A WebRTC peer connection on the offering side, sending media on its tracks: ICE (RFC 8445) as the
    controlling agent, DTLS-SRTP (RFC 5764) and RTP/RTCP multiplexed on one UDP flow (RFC 7983, BUNDLE).

    Callbacks run on the connection's own callback thread, one at a time and in the order of the events;
    the library holds none of its locks while calling them, so a callback may call back into the connection,
    close it or drop it. */
class PeerConnection final
{
public:
    enum class State : int
    {
        New = 0,
        Connecting = 1,
        Connected = 2,
        Disconnected = 3,
        Failed = 4,
        Closed = 5
    };

    enum class GatheringState : int
    {
        New = 0,
        InProgress = 1,
        Complete = 2
    };

    PeerConnection();

    /** Throws std::invalid_argument when the certificate, the key or another setting cannot be used. */
    explicit PeerConnection (Configuration config);

    /** Closes the connection (without the Closed callback). */
    ~PeerConnection();

    PeerConnection (const PeerConnection&) = delete;
    PeerConnection& operator= (const PeerConnection&) = delete;

    /** Ends the connection: tells the peer (DTLS close_notify), releases TURN allocations and sockets, and
        reports Closed. Idempotent; returns without waiting for the network. */
    void close();

    const Configuration* config() const;
    State state() const;
    GatheringState gatheringState() const;
    std::optional<Description> localDescription() const;
    std::optional<Description> remoteDescription() const;

    /** Adds a media section to the next offer and returns its track. Call before setLocalDescription. */
    [[nodiscard]] std::shared_ptr<Track> addTrack (Description::Media description);

    /** Makes the offer (Type::Offer or Unspec), reports it through onLocalDescription and starts gathering
        candidates. Throws std::logic_error for other types, which this side does not take. */
    void setLocalDescription (Description::Type type = Description::Type::Unspec,
                              LocalDescriptionInit init = {});

    /** Applies the peer's answer, with any candidates it carries. Throws std::invalid_argument when it
        cannot be used (no ICE credentials, no or a malformed fingerprint, no usable media section) and
        std::logic_error when no offer was made or an answer is already set. */
    void setRemoteDescription (Description description);

    /** Adds a candidate of the peer. Candidates the agent cannot use (host names it cannot resolve, such as
        mDNS ".local" names, other transports or components) are skipped without error. Throws
        std::logic_error before setRemoteDescription. */
    void addRemoteCandidate (Candidate candidate);

    /** Starts gathering when it has not started yet; the additional servers join the configured ones. */
    void gatherLocalCandidates (std::vector<IceServer> additionalIceServers = {});

    void onLocalDescription (std::function<void (Description description)> callback);
    void onLocalCandidate (std::function<void (Candidate candidate)> callback);
    void onStateChange (std::function<void (State state)> callback);
    void onGatheringStateChange (std::function<void (GatheringState state)> callback);

    /** Drops every callback, with whatever it holds. */
    void resetCallbacks();

    /** The pair ICE selected, once connected. */
    bool getSelectedCandidatePair (Candidate* local, Candidate* remote);

    /** Bytes of SRTP/SRTCP sent and of datagrams received on the selected pair. */
    std::size_t bytesSent() const;
    std::size_t bytesReceived() const;

    /** Round-trip time from the peer's last RTCP receiver report, when it carried one (RFC 3550 A.8). */
    std::optional<std::chrono::milliseconds> rtt() const;

private:
    std::shared_ptr<impl::PeerConnection> mImpl;
};

std::ostream& operator<< (std::ostream& out, PeerConnection::State state);
std::ostream& operator<< (std::ostream& out, PeerConnection::GatheringState state);

} // namespace rtc
