#pragma once

#include <chrono>

namespace rtc::impl
{

/** Whether a connected peer is still there, judged by everything it keeps sending on the selected path: a
    browser sends an ICE check (a STUN binding request, its own consent check) every few seconds and RTCP
    receiver reports every few more, so a few lost datagrams leave short gaps, while a peer that is gone
    leaves silence. Silence of `disconnect` makes it Disconnected (it may still come back), silence of
    `fail` makes it Failed for good (consent expired, RFC 7675 section 5.1). Pure bookkeeping on times the
    caller passes in, so that the rule can be checked without waiting. */
class PeerLiveness
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    enum class Verdict
    {
        Alive,
        Disconnected,
        Failed
    };

    PeerLiveness (std::chrono::milliseconds disconnect, std::chrono::milliseconds fail)
        : mDisconnect (disconnect), mFail (fail)
    {
    }

    /** Something arrived from the peer at `now`: a STUN check or answer, an RTCP report, a DTLS record. Times
        earlier than the last one heard change nothing. */
    void heard (TimePoint now)
    {
        if (now > mLastHeard)
            mLastHeard = now;
    }

    /** The peer's state at `now`. Failed stays Failed: a peer is never revived once it has been given up. */
    Verdict verdict (TimePoint now)
    {
        if (mFailed)
            return Verdict::Failed;
        const auto silence = now - mLastHeard;
        if (silence >= mFail)
        {
            mFailed = true;
            return Verdict::Failed;
        }
        return silence >= mDisconnect ? Verdict::Disconnected : Verdict::Alive;
    }

    /** How long the peer has been silent at `now`. */
    std::chrono::milliseconds silence (TimePoint now) const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds> (now - mLastHeard);
    }

private:
    std::chrono::milliseconds mDisconnect;
    std::chrono::milliseconds mFail;
    TimePoint mLastHeard{};
    bool mFailed = false;
};

} // namespace rtc::impl
