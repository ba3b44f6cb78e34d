/*
 * Provides the public PeerConnection, which forwards every call to a shared impl::PeerConnection.
 * The shared pointer also lets queued work hold a weak reference to the implementation. Each
 * callback setter passes a pointer to the matching Callbacks slot, so one generic setter fills any
 * slot. Stream operators print the two state enums as words.
 */
#include "rtc/peerconnection.hpp"

#include "peerconnectionimpl.hpp"

#include <ostream>

namespace rtc
{

// A default-built Configuration gives a connection with default settings.
PeerConnection::PeerConnection() : PeerConnection (Configuration()) {}

PeerConnection::PeerConnection (Configuration config)
    : mImpl (std::make_shared<impl::PeerConnection> (std::move (config)))
{
}

PeerConnection::~PeerConnection()
{
    // Only the silent close runs here, so after destruction no callback of the owner is running or
    // will run, and no Closed notification is sent.
    mImpl->closeSilently();
}

void PeerConnection::close()
{
    mImpl->close();
}

const Configuration* PeerConnection::config() const
{
    // The pointer refers to the implementation's configuration and is valid only while the
    // implementation lives.
    return &mImpl->config();
}

PeerConnection::State PeerConnection::state() const
{
    return mImpl->state();
}

PeerConnection::GatheringState PeerConnection::gatheringState() const
{
    return mImpl->gatheringState();
}

std::optional<Description> PeerConnection::localDescription() const
{
    return mImpl->localDescription();
}

std::optional<Description> PeerConnection::remoteDescription() const
{
    return mImpl->remoteDescription();
}

std::shared_ptr<Track> PeerConnection::addTrack (Description::Media description)
{
    // The internal track returned by the implementation is wrapped in a public Track.
    return std::make_shared<Track> (mImpl->addTrack (std::move (description)));
}

void PeerConnection::setLocalDescription (Description::Type type, LocalDescriptionInit init)
{
    mImpl->setLocalDescription (type, init);
}

void PeerConnection::setRemoteDescription (Description description)
{
    mImpl->setRemoteDescription (std::move (description));
}

void PeerConnection::addRemoteCandidate (Candidate candidate)
{
    mImpl->addRemoteCandidate (std::move (candidate));
}

void PeerConnection::gatherLocalCandidates (std::vector<IceServer> additionalIceServers)
{
    mImpl->gatherLocalCandidates (std::move (additionalIceServers));
}

void PeerConnection::onLocalDescription (std::function<void (Description description)> callback)
{
    // The member pointer picks which slot of the implementation's callbacks the function replaces.
    mImpl->setCallback (&impl::PeerConnection::Callbacks::localDescription, std::move (callback));
}

void PeerConnection::onLocalCandidate (std::function<void (Candidate candidate)> callback)
{
    mImpl->setCallback (&impl::PeerConnection::Callbacks::localCandidate, std::move (callback));
}

void PeerConnection::onStateChange (std::function<void (State state)> callback)
{
    mImpl->setCallback (&impl::PeerConnection::Callbacks::stateChange, std::move (callback));
}

void PeerConnection::onGatheringStateChange (std::function<void (GatheringState state)> callback)
{
    mImpl->setCallback (&impl::PeerConnection::Callbacks::gatheringStateChange, std::move (callback));
}

void PeerConnection::resetCallbacks()
{
    mImpl->resetCallbacks();
}

bool PeerConnection::getSelectedCandidatePair (Candidate* local, Candidate* remote)
{
    // Either pointer may be null; a false result means no candidate pair is selected yet.
    return mImpl->selectedPair (local, remote);
}

std::size_t PeerConnection::bytesSent() const
{
    return mImpl->bytesSent();
}

std::size_t PeerConnection::bytesReceived() const
{
    return mImpl->bytesReceived();
}

std::optional<std::chrono::milliseconds> PeerConnection::rtt() const
{
    return mImpl->rtt();
}

std::ostream& operator<< (std::ostream& out, PeerConnection::State state)
{
    // State names come from the implementation's toString, so log lines and stream output use the
    // same words.
    return out << impl::toString (state);
}

std::ostream& operator<< (std::ostream& out, PeerConnection::GatheringState state)
{
    switch (state)
    {
    case PeerConnection::GatheringState::New:
        return out << "New";
    case PeerConnection::GatheringState::InProgress:
        return out << "InProgress";
    case PeerConnection::GatheringState::Complete:
        return out << "Complete";
    }
    // Reached only for a value outside the enum.
    return out << "Unknown";
}

} // namespace rtc
