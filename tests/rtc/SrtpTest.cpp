/*
 * Checks the library's SRTP wrapper against contexts built directly on libsrtp2, for both the
 * AES-CM/HMAC-SHA1-80 and AES-GCM profiles. Outbound sessions protect RTP and RTCP that an
 * independent receiver must open back to the exact original bytes. An inbound session must open
 * what an independent sender protected and refuse the same packet once one bit is flipped. The
 * tests also cover refusing a buffer with no room for the tag, and refusing a key of the wrong
 * length.
 */
#include "srtpsession.hpp"

#include <gtest/gtest.h>

#include <srtp2/srtp.h>

#include <cstring>
#include <numeric>

namespace
{

using rtc::impl::SrtpProfile;
using rtc::impl::SrtpSession;

// Builds a key sized to the profile's key plus salt, filled with a pattern that depends on the
// seed, so each test can use its own key. With seed 3 the bytes are 3, 10, 17, and so on, wrapping
// modulo 256.
rtc::binary keyMaterial (SrtpProfile profile, std::uint8_t seed)
{
    const auto lengths = rtc::impl::srtpKeyLengths (profile);
    rtc::binary key (lengths.key + lengths.salt);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::byte> (seed + i * 7);
    return key;
}

// Builds a 12-byte RTP header with the sequence number written high byte first at offsets 2 and 3.
// It is followed by a payload pattern that the encryption check compares against.
rtc::binary rtpPacket (std::uint16_t sequence, std::size_t payloadSize)
{
    rtc::binary packet (12 + payloadSize);
    const std::uint8_t header[12] = {
        0x80, 111, std::uint8_t (sequence >> 8), std::uint8_t (sequence), 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 1};
    std::memcpy (packet.data(), header, 12);
    for (std::size_t i = 0; i < payloadSize; ++i)
        packet[12 + i] = static_cast<std::byte> (i * 13);
    return packet;
}

/** A receiving context made directly with libsrtp2, independent of the library's wrapper. */
class IndependentContext
{
public:
    // `direction` is `ssrc_any_inbound` for a receiver and `ssrc_any_outbound` for a sender, so
    // one class serves both sides. The key is kept in `mKey` for the object's lifetime because
    // `policy.key` points into it.
    IndependentContext (SrtpProfile profile, rtc::binary key, srtp_ssrc_type_t direction)
        : mKey (std::move (key))
    {
        // Whichever of this and the library initialises libsrtp first; the second call's error is harmless.
        static const auto initialised = srtp_init();
        (void)initialised;
        // Maps the wrapper's profile enum onto libsrtp's profile; any value other than GCM selects
        // AES-CM with HMAC-SHA1-80.
        const auto libProfile = profile == SrtpProfile::AeadAes128Gcm ? srtp_profile_aead_aes_128_gcm
                                                                      : srtp_profile_aes128_cm_sha1_80;
        srtp_policy_t policy{};
        srtp_crypto_policy_set_from_profile_for_rtp (&policy.rtp, libProfile);
        srtp_crypto_policy_set_from_profile_for_rtcp (&policy.rtcp, libProfile);
        policy.ssrc.type = direction;
        policy.key = reinterpret_cast<unsigned char*> (mKey.data());
        // A 128-packet replay window on the receiving side rejects a sequence number it has
        // already accepted.
        policy.window_size = 128;
        EXPECT_EQ (srtp_create (&mSession, &policy), srtp_err_status_ok);
    }
    ~IndependentContext() { srtp_dealloc (mSession); }

    srtp_t session() const { return mSession; }

private:
    rtc::binary mKey;
    srtp_t mSession = nullptr;
};

class SrtpRoundTrip : public testing::TestWithParam<SrtpProfile>
{
};

TEST_P (SrtpRoundTrip, OurProtectedRtpOpensWithAnIndependentReceiver)
{
    const auto profile = GetParam();
    const auto key = keyMaterial (profile, 3);
    SrtpSession sender (profile, SrtpSession::Direction::Outbound, key);
    IndependentContext receiver (profile, key, ssrc_any_inbound);

    // Ten distinct sequence numbers keep the receiver's replay check from refusing any packet
    // while the same keys are reused across the loop.
    for (std::uint16_t sequence = 100; sequence < 110; ++sequence)
    {
        const auto original = rtpPacket (sequence, 240);
        // The buffer has `MaxTrailer` spare bytes beyond the packet, because `protectRtp` appends
        // the tag in place and needs that much capacity.
        rtc::binary buffer (original.size() + SrtpSession::MaxTrailer);
        std::memcpy (buffer.data(), original.data(), original.size());
        std::size_t length = original.size();
        ASSERT_TRUE (sender.protectRtp (buffer.data(), length, buffer.size()));
        EXPECT_GT (length, original.size()) << "authentication tag appended";
        // The header stays in the clear, so only the payload past byte 12 is expected to differ
        // after protection.
        EXPECT_NE (std::memcmp (buffer.data() + 12, original.data() + 12, 240), 0) << "payload encrypted";

        int size = static_cast<int> (length);
        ASSERT_EQ (srtp_unprotect (receiver.session(), buffer.data(), &size), srtp_err_status_ok);
        ASSERT_EQ (static_cast<std::size_t> (size), original.size());
        EXPECT_EQ (std::memcmp (buffer.data(), original.data(), original.size()), 0);
    }
}

TEST_P (SrtpRoundTrip, OurProtectedRtcpOpensWithAnIndependentReceiver)
{
    const auto profile = GetParam();
    const auto key = keyMaterial (profile, 9);
    SrtpSession sender (profile, SrtpSession::Direction::Outbound, key);
    IndependentContext receiver (profile, key, ssrc_any_inbound);

    const std::uint8_t report[] = {0x80, 200, 0, 6,  0,  0,  0, 1, 1, 2, 3, 4, 5, 6,
                                   7,    8,   9, 10, 11, 12, 0, 0, 0, 5, 0, 0, 1, 0};
    rtc::binary buffer (sizeof (report) + SrtpSession::MaxTrailer);
    std::memcpy (buffer.data(), report, sizeof (report));
    std::size_t length = sizeof (report);
    ASSERT_TRUE (sender.protectRtcp (buffer.data(), length, buffer.size()));
    int size = static_cast<int> (length);
    ASSERT_EQ (srtp_unprotect_rtcp (receiver.session(), buffer.data(), &size), srtp_err_status_ok);
    ASSERT_EQ (static_cast<std::size_t> (size), sizeof (report));
    EXPECT_EQ (std::memcmp (buffer.data(), report, sizeof (report)), 0);
}

TEST_P (SrtpRoundTrip, InboundSessionOpensWhatAnIndependentSenderProtectedAndRejectsTampering)
{
    const auto profile = GetParam();
    const auto key = keyMaterial (profile, 21);
    IndependentContext sender (profile, key, ssrc_any_outbound);
    SrtpSession receiver (profile, SrtpSession::Direction::Inbound, key);

    const std::uint8_t report[] = {0x81, 201, 0, 7, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 1, 0, 0, 0, 0,
                                   0,    0,   0, 9, 0,    0,    0,    1,    0, 0, 0, 0, 0, 0, 0, 0};
    // Each pass protects the report afresh, so the second pass carries a new SRTCP index. A
    // flipped bit in byte 10 must make authentication fail and `unprotectRtcp` return false. Only
    // the clean pass is compared with the original bytes.
    for (bool tamper : {false, true})
    {
        // Uses libsrtp's own trailer bound here, since libsrtp, not the wrapper, appends the tag
        // on this side.
        rtc::binary buffer (sizeof (report) + SRTP_MAX_TRAILER_LEN);
        std::memcpy (buffer.data(), report, sizeof (report));
        int size = sizeof (report);
        ASSERT_EQ (srtp_protect_rtcp (sender.session(), buffer.data(), &size), srtp_err_status_ok);
        if (tamper)
            buffer[10] ^= std::byte{0x01};
        std::size_t length = static_cast<std::size_t> (size);
        EXPECT_EQ (receiver.unprotectRtcp (buffer.data(), length), ! tamper);
        if (! tamper)
        {
            EXPECT_EQ (std::memcmp (buffer.data(), report, sizeof (report)), 0);
        }
    }
}

TEST_P (SrtpRoundTrip, ProtectRefusesABufferWithoutRoomForTheTag)
{
    const auto profile = GetParam();
    SrtpSession sender (profile, SrtpSession::Direction::Outbound, keyMaterial (profile, 1));
    auto packet = rtpPacket (1, 100);
    std::size_t length = packet.size();
    // The capacity equals the packet's length, leaving no room for a tag. The call must fail and
    // leave `length` as it was.
    EXPECT_FALSE (sender.protectRtp (packet.data(), length, packet.size()));
    EXPECT_EQ (length, packet.size());
}

INSTANTIATE_TEST_SUITE_P (Profiles, SrtpRoundTrip,
                          testing::Values (SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmSha1_80),
                          [] (const auto& info) {
                              // Gives each instantiation a readable, alphanumeric test-name
                              // suffix, which GoogleTest requires for parameter names.
                              return std::string (info.param == SrtpProfile::AeadAes128Gcm
                                                      ? "AeadAes128Gcm"
                                                      : "AesCm128HmacSha1_80");
                          });

TEST (SrtpSession, RefusesAKeyOfTheWrongLength)
{
    // A 30-byte key, where the GCM key in the wrap test is 28 bytes, must make construction throw
    // before any packet is handled.
    EXPECT_THROW (
        SrtpSession (SrtpProfile::AeadAes128Gcm, SrtpSession::Direction::Outbound, rtc::binary (30)),
        std::runtime_error);
}

} // namespace
