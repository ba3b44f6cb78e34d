#pragma once

#include "rtc/common.hpp"

#include <srtp2/srtp.h>

namespace rtc::impl
{

/** The SRTP protection profiles this library negotiates (RFC 5764 section 4.1.2, RFC 7714 section 14.2). */
enum class SrtpProfile
{
    Aes128CmSha1_80,
    AeadAes128Gcm
};

struct SrtpKeyLengths
{
    std::size_t key;
    std::size_t salt;
};

SrtpKeyLengths srtpKeyLengths (SrtpProfile profile);

const char* srtpProfileName (SrtpProfile profile);

/** One direction of an SRTP/SRTCP session (RFC 3711) keyed with a master key and salt: the outbound side
    protects our RTP and RTCP, the inbound side unprotects what the peer sends. Not thread-safe: each
    instance is used by one thread at a time. */
class SrtpSession
{
public:
    enum class Direction
    {
        Outbound,
        Inbound
    };

    /** Bytes protection may add to a packet; buffers handed to protect need this much room beyond it. */
    static constexpr std::size_t MaxTrailer = SRTP_MAX_TRAILER_LEN;

    /** `keyAndSalt` is the master key followed by the master salt. Throws std::runtime_error when libsrtp
        refuses the key. */
    SrtpSession (SrtpProfile profile, Direction direction, const binary& keyAndSalt);
    ~SrtpSession();

    SrtpSession (const SrtpSession&) = delete;
    SrtpSession& operator= (const SrtpSession&) = delete;

    /** Protect in place; `length` grows by the authentication tag. `capacity` is the buffer's size. */
    bool protectRtp (std::byte* packet, std::size_t& length, std::size_t capacity);
    bool protectRtcp (std::byte* packet, std::size_t& length, std::size_t capacity);

    /** Unprotect in place; false for packets that fail authentication or replay checks. */
    bool unprotectRtp (std::byte* packet, std::size_t& length);
    bool unprotectRtcp (std::byte* packet, std::size_t& length);

    SrtpProfile profile() const { return mProfile; }

private:
    SrtpProfile mProfile;
    srtp_t mSession = nullptr;
};

} // namespace rtc::impl
