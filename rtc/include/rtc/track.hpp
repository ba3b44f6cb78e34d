#pragma once

#include "description.hpp"
#include "mediahandler.hpp"

namespace rtc
{

/** A media track of a peer connection, obtained from PeerConnection::addTrack. Sending runs the data
    through the track's media handler chain (for audio: the packetizer and the sender-report reporter), then
    SRTP-protects each resulting packet and hands it to the ICE agent. Safe to use from any thread, also
    while the peer connection is being closed or destroyed. */
class Track final
{
public:
    explicit Track (std::shared_ptr<impl::Track> impl);
    ~Track();

    Track (const Track&) = delete;
    Track& operator= (const Track&) = delete;

    std::string mid() const;
    Description::Direction direction() const;
    Description::Media description() const;

    /** Sends one frame (or, without a media handler, one ready RTP/RTCP packet). Returns false when the
        track is not open yet, is closed, or the transport refused a packet; nothing is queued. */
    bool send (const byte* data, std::size_t size);
    bool send (const binary& data);

    /** True from the moment the connection reaches Connected until it is closed or fails. */
    bool isOpen() const;
    bool isClosed() const;

    /** Closes the track; later sends return false. */
    void close();

    /** Largest frame send() accepts, in bytes. */
    std::size_t maxMessageSize() const;

    void setMediaHandler (std::shared_ptr<MediaHandler> handler);

    /** Appends a handler to the existing chain, or makes it the chain. */
    void chainMediaHandler (std::shared_ptr<MediaHandler> handler);
    std::shared_ptr<MediaHandler> getMediaHandler() const;

private:
    std::shared_ptr<impl::Track> mImpl;
};

} // namespace rtc
