/*
 * Chains media handlers into a singly linked list, where each handler holds a mutex-guarded shared
 * pointer to the next one. Outgoing messages pass from the head toward the tail. Incoming messages
 * first recurse to the tail and are then handled on the way back, so the tail sees them first.
 */
#include "rtc/mediahandler.hpp"

namespace rtc
{

void MediaHandler::outgoing (message_vector&, const message_callback&) {}

void MediaHandler::incoming (message_vector&, const message_callback&) {}

void MediaHandler::addToChain (std::shared_ptr<MediaHandler> handler)
{
    // A null handler leaves the chain unchanged.
    if (! handler)
        return;
    last()->setNext (std::move (handler));
}

void MediaHandler::setNext (std::shared_ptr<MediaHandler> handler)
{
    std::lock_guard lock (mNextMutex);
    mNext = std::move (handler);
}

std::shared_ptr<MediaHandler> MediaHandler::next() const
{
    std::lock_guard lock (mNextMutex);
    return mNext;
}

std::shared_ptr<MediaHandler> MediaHandler::last()
{
    // shared_from_this needs this handler to be owned by a shared_ptr already.
    auto current = shared_from_this();
    while (auto following = current->next())
        current = std::move (following);
    return current;
}

void MediaHandler::outgoingChain (message_vector& messages, const message_callback& send)
{
    outgoing (messages, send);
    if (auto following = next())
        following->outgoingChain (messages, send);
}

void MediaHandler::incomingChain (message_vector& messages, const message_callback& send)
{
    // Recursing before calling incoming makes incoming handling run in the reverse of the outgoing
    // order.
    if (auto following = next())
        following->incomingChain (messages, send);
    incoming (messages, send);
}

} // namespace rtc
