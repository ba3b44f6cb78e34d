/*
 * Implements the media track and the public rtc::Track that forwards every call to it. impl::Track
 * holds its connection weakly and locks it for each send or delivery. It runs messages through an
 * optional MediaHandler chain, guarded by a mutex: outgoing frames pass through outgoingChain and
 * then go to sendMedia, and incoming RTCP goes through incomingChain. The handler's sendDirect
 * callback lets it send extra packets straight to the connection.
 */
#include "rtc/track.hpp"

#include "peerconnectionimpl.hpp"
#include "trackimpl.hpp"

namespace rtc
{

// ---------------------------------------------------------------------------------------------------------
// impl::Track

namespace impl
{

Track::Track (std::weak_ptr<PeerConnection> peerConnection, Description::Media description)
    : mPeerConnection (std::move (peerConnection)), mDescription (std::move (description))
{
}

bool Track::send (const std::byte* data, std::size_t size)
{
    // Empty frames, a null pointer and frames above MaxMessageSize (1400 bytes) are refused before
    // the connection is touched.
    if (mClosed || ! data || size == 0 || size > MaxMessageSize)
        return false;
    // Holding the connection for the duration of the send keeps its transport alive even when another thread
    // closes or drops it meanwhile.
    const auto peerConnection = mPeerConnection.lock();
    if (! peerConnection || ! peerConnection->isMediaReady())
        return false;

    message_vector messages;
    messages.emplace_back (data, data + size);
    // Captures the local shared_ptr by reference, so the callback is valid only while this call
    // runs.
    const message_callback sendDirect = [&peerConnection] (binary message)
    { peerConnection->sendMedia (message.data(), message.size()); };
    // Without a handler the raw frame is sent as given; with one, the chain may rewrite, split or
    // drop the messages in place.
    if (auto handler = getMediaHandler())
        handler->outgoingChain (messages, sendDirect);

    bool ok = true;
    for (const auto& message : messages)
        ok = peerConnection->sendMedia (message.data(), message.size()) && ok;
    return ok;
}

bool Track::isOpen() const
{
    const auto peerConnection = mPeerConnection.lock();
    return ! mClosed && peerConnection && peerConnection->isMediaReady();
}

void Track::setMediaHandler (std::shared_ptr<MediaHandler> handler)
{
    std::lock_guard lock (mHandlerMutex);
    // Replaces the whole chain, whereas chainMediaHandler appends to the existing head.
    mHandler = std::move (handler);
}

void Track::chainMediaHandler (std::shared_ptr<MediaHandler> handler)
{
    std::lock_guard lock (mHandlerMutex);
    if (mHandler)
        mHandler->addToChain (std::move (handler));
    else
        mHandler = std::move (handler);
}

std::shared_ptr<MediaHandler> Track::getMediaHandler() const
{
    std::lock_guard lock (mHandlerMutex);
    // Returns a copy so that callers run the chain outside the lock, and a concurrent replacement
    // cannot free the handler in use.
    return mHandler;
}

void Track::deliverIncoming (message_vector& messages)
{
    auto handler = getMediaHandler();
    // Without a handler, incoming messages are left as they are and go nowhere.
    if (! handler)
        return;
    const auto peerConnection = mPeerConnection.lock();
    const message_callback sendDirect = [&peerConnection] (binary message)
    {
        // The connection may already be gone; the handler's replies are then dropped.
        if (peerConnection)
            peerConnection->sendMedia (message.data(), message.size());
    };
    handler->incomingChain (messages, sendDirect);
}

} // namespace impl

// ---------------------------------------------------------------------------------------------------------
// rtc::Track

Track::Track (std::shared_ptr<impl::Track> impl) : mImpl (std::move (impl)) {}

Track::~Track() = default;

std::string Track::mid() const
{
    return mImpl->mid();
}

Description::Direction Track::direction() const
{
    return mImpl->direction();
}

Description::Media Track::description() const
{
    return mImpl->description();
}

bool Track::send (const byte* data, std::size_t size)
{
    return mImpl->send (data, size);
}

bool Track::send (const binary& data)
{
    return mImpl->send (data.data(), data.size());
}

bool Track::isOpen() const
{
    return mImpl->isOpen();
}

bool Track::isClosed() const
{
    return mImpl->isClosed();
}

void Track::close()
{
    mImpl->close();
}

std::size_t Track::maxMessageSize() const
{
    // A compile-time limit, the same for every track.
    return impl::Track::MaxMessageSize;
}

void Track::setMediaHandler (std::shared_ptr<MediaHandler> handler)
{
    mImpl->setMediaHandler (std::move (handler));
}

void Track::chainMediaHandler (std::shared_ptr<MediaHandler> handler)
{
    mImpl->chainMediaHandler (std::move (handler));
}

std::shared_ptr<MediaHandler> Track::getMediaHandler() const
{
    return mImpl->getMediaHandler();
}

} // namespace rtc
