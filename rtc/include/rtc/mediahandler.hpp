#pragma once

#include "common.hpp"

#include <mutex>

namespace rtc
{

/** The packets one call of Track::send turns into, in sending order. */
using message_vector = std::vector<binary>;

/** Sends one extra packet straight to the transport, outside the chain (for example a report that answers
    an incoming packet). */
using message_callback = std::function<void (binary message)>;

/** A stage between a track and its transport. Handlers form a chain: outgoing messages run from the first
    handler to the last before they are encrypted and sent; incoming RTCP runs through the same chain. A
    handler may rewrite, drop or append messages. */
class MediaHandler : public std::enable_shared_from_this<MediaHandler>
{
public:
    virtual ~MediaHandler() = default;

    /** Transforms the messages a track is about to send. The default passes them through. */
    virtual void outgoing (message_vector& messages, const message_callback& send);

    /** Looks at the RTCP packets that arrived for the track. The default passes them through. */
    virtual void incoming (message_vector& messages, const message_callback& send);

    /** Appends `handler` at the end of this handler's chain. */
    void addToChain (std::shared_ptr<MediaHandler> handler);

    void setNext (std::shared_ptr<MediaHandler> handler);
    std::shared_ptr<MediaHandler> next() const;

    /** The last handler of the chain that starts here. */
    std::shared_ptr<MediaHandler> last();

    /** Runs `outgoing` of this handler and then of every following one. */
    void outgoingChain (message_vector& messages, const message_callback& send);

    /** Runs `incoming` of every handler, last to first, as the packets travel up towards the track. */
    void incomingChain (message_vector& messages, const message_callback& send);

private:
    mutable std::mutex mNextMutex;
    std::shared_ptr<MediaHandler> mNext;
};

} // namespace rtc
