#pragma once

#include "rtc/description.hpp"
#include "rtc/mediahandler.hpp"

#include <atomic>
#include <mutex>

namespace rtc::impl
{

class PeerConnection;

/** The state behind a public rtc::Track. Holds its connection weakly: a track never keeps a closed or
    destroyed connection alive beyond a send in progress. */
class Track final
{
public:
    /** Largest frame accepted by send(), in bytes; a 20 ms Opus frame is at most 1275. */
    static constexpr std::size_t MaxMessageSize = 1400;

    Track (std::weak_ptr<PeerConnection> peerConnection, Description::Media description);

    std::string mid() const { return mDescription.mid(); }
    Description::Direction direction() const { return mDescription.direction(); }
    const Description::Media& description() const { return mDescription; }

    bool send (const std::byte* data, std::size_t size);
    bool isOpen() const;
    bool isClosed() const { return mClosed.load(); }
    void close() { mClosed = true; }

    void setMediaHandler (std::shared_ptr<MediaHandler> handler);
    void chainMediaHandler (std::shared_ptr<MediaHandler> handler);
    std::shared_ptr<MediaHandler> getMediaHandler() const;

    /** RTCP that arrived for this track (ICE thread). */
    void deliverIncoming (message_vector& messages);

private:
    const std::weak_ptr<PeerConnection> mPeerConnection;
    const Description::Media mDescription;
    std::atomic<bool> mClosed{false};
    mutable std::mutex mHandlerMutex; // guards mHandler
    std::shared_ptr<MediaHandler> mHandler;
};

} // namespace rtc::impl
