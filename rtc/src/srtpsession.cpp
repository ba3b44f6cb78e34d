/*
 * Wraps one libsrtp session per direction. The constructor initialises the library once per
 * process, checks the key length for the profile, builds a policy covering every SSRC in that
 * direction and creates the session. The destructor frees it. The protect and unprotect methods
 * bound-check the length, work on the caller's buffer in place, and write the new length back only
 * on success.
 */
#include "srtpsession.hpp"

#include "logger.hpp"

#include <mutex>
#include <stdexcept>
#include <string>

namespace rtc::impl
{
namespace
{

void initLibSrtp()
{
    // A second srtp_init in one process reports an error although the library stays usable, and another
    // component of the process may have made the first call; a library that really is unusable shows up
    // as a failing srtp_create instead.
    static std::once_flag once;
    std::call_once (once,
                    []
                    {
                        // Only logged: a failure here surfaces later when srtp_create fails.
                        if (const auto status = srtp_init(); status != srtp_err_status_ok)
                            RTC_LOG (Debug) << "srtp_init returned " << status << " (already initialised?)";
                    });
}

srtp_profile_t libSrtpProfile (SrtpProfile profile)
{
    // Any profile other than AEAD_AES_128_GCM maps to AES-CM with an 80-bit HMAC.
    return profile == SrtpProfile::AeadAes128Gcm ? srtp_profile_aead_aes_128_gcm
                                                 : srtp_profile_aes128_cm_sha1_80;
}

bool fits (std::size_t length, std::size_t capacity)
{
    // Three conditions: a nonempty packet, room for the largest trailer protection may add, and a
    // length that fits the int libsrtp takes.
    return length > 0 && length + SrtpSession::MaxTrailer <= capacity && length <= 0x7FFFFFFF;
}

} // namespace

SrtpKeyLengths srtpKeyLengths (SrtpProfile profile)
{
    // Master key and salt sizes: RFC 5764 section 4.1.2 and RFC 7714 section 12.
    return profile == SrtpProfile::AeadAes128Gcm ? SrtpKeyLengths{16, 12} : SrtpKeyLengths{16, 14};
}

const char* srtpProfileName (SrtpProfile profile)
{
    return profile == SrtpProfile::AeadAes128Gcm ? "AEAD_AES_128_GCM" : "AES_CM_128_HMAC_SHA1_80";
}

SrtpSession::SrtpSession (SrtpProfile profile, Direction direction, const binary& keyAndSalt)
    : mProfile (profile)
{
    initLibSrtp();
    const auto lengths = srtpKeyLengths (profile);
    // The exact sum is required. A key for the other profile, 28 versus 30 bytes, is refused here.
    if (keyAndSalt.size() != lengths.key + lengths.salt)
        throw std::runtime_error ("SRTP key of the wrong length");

    srtp_policy_t policy{};
    if (srtp_crypto_policy_set_from_profile_for_rtp (&policy.rtp, libSrtpProfile (profile)) !=
            srtp_err_status_ok ||
        srtp_crypto_policy_set_from_profile_for_rtcp (&policy.rtcp, libSrtpProfile (profile)) !=
            srtp_err_status_ok)
        throw std::runtime_error (std::string ("libsrtp does not support ") + srtpProfileName (profile));
    // A wildcard SSRC lets this one session protect or accept any stream in its direction, without
    // a policy per SSRC.
    policy.ssrc.type = direction == Direction::Outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.ssrc.value = 0;
    // libsrtp copies the key during srtp_create; the policy only borrows it.
    policy.key = const_cast<unsigned char*> (reinterpret_cast<const unsigned char*> (keyAndSalt.data()));
    // Replay window of 1024 packet indices. allow_repeat_tx 0 makes libsrtp refuse to protect the
    // same packet index twice.
    policy.window_size = 1024;
    policy.allow_repeat_tx = 0;
    policy.next = nullptr;

    const auto status = srtp_create (&mSession, &policy);
    if (status != srtp_err_status_ok)
        throw std::runtime_error ("srtp_create failed (" + std::to_string (status) + ")");
}

SrtpSession::~SrtpSession()
{
    if (mSession)
        srtp_dealloc (mSession);
}

bool SrtpSession::protectRtp (std::byte* packet, std::size_t& length, std::size_t capacity)
{
    if (! fits (length, capacity))
        return false;
    int size = static_cast<int> (length);
    // The size round-trips through an int; fits has already kept length at or below INT_MAX.
    if (srtp_protect (mSession, packet, &size) != srtp_err_status_ok)
        return false;
    length = static_cast<std::size_t> (size);
    return true;
}

bool SrtpSession::protectRtcp (std::byte* packet, std::size_t& length, std::size_t capacity)
{
    if (! fits (length, capacity))
        return false;
    int size = static_cast<int> (length);
    if (srtp_protect_rtcp (mSession, packet, &size) != srtp_err_status_ok)
        return false;
    length = static_cast<std::size_t> (size);
    return true;
}

bool SrtpSession::unprotectRtp (std::byte* packet, std::size_t& length)
{
    // 12 bytes is the fixed RTP header. Shorter input is refused before libsrtp sees it, and on
    // any failure length keeps its old value.
    if (length < 12 || length > 0x7FFFFFFF)
        return false;
    int size = static_cast<int> (length);
    if (srtp_unprotect (mSession, packet, &size) != srtp_err_status_ok)
        return false;
    length = static_cast<std::size_t> (size);
    return true;
}

bool SrtpSession::unprotectRtcp (std::byte* packet, std::size_t& length)
{
    // 8 bytes is the smallest RTCP header plus sender SSRC.
    if (length < 8 || length > 0x7FFFFFFF)
        return false;
    int size = static_cast<int> (length);
    if (srtp_unprotect_rtcp (mSession, packet, &size) != srtp_err_status_ok)
        return false;
    length = static_cast<std::size_t> (size);
    return true;
}

} // namespace rtc::impl
