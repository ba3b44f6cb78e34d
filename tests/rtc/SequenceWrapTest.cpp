// The 16-bit RTP sequence number wraps every 65536 packets, every 22 minutes of a 20 ms stream: the stream
// must go on across it, through the packetizer and SRTP (whose rollover counter counts the wraps, RFC 3711
// section 3.3.1), into a receiver that knows nothing of our code, and into a browser.

#include "BrowserHarness.hpp"
#include "TestCertificates.hpp"
#include "srtpsession.hpp"

#include <rtc/rtc.hpp>

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <cstring>

namespace
{
using namespace std::chrono_literals;
using rtc::impl::SrtpProfile;
using rtc::impl::SrtpSession;

/** A receiving SRTP context made directly with libsrtp2. */
class IndependentReceiver
{
public:
    IndependentReceiver (SrtpProfile profile, rtc::binary key) : mKey (std::move (key))
    {
        static const auto initialised = srtp_init(); // whichever of this and the library comes first
        (void)initialised;
        const auto libProfile = profile == SrtpProfile::AeadAes128Gcm ? srtp_profile_aead_aes_128_gcm
                                                                      : srtp_profile_aes128_cm_sha1_80;
        srtp_policy_t policy{};
        srtp_crypto_policy_set_from_profile_for_rtp (&policy.rtp, libProfile);
        srtp_crypto_policy_set_from_profile_for_rtcp (&policy.rtcp, libProfile);
        policy.ssrc.type = ssrc_any_inbound;
        policy.key = reinterpret_cast<unsigned char*> (mKey.data());
        policy.window_size = 128;
        EXPECT_EQ (srtp_create (&mSession, &policy), srtp_err_status_ok);
    }
    ~IndependentReceiver() { srtp_dealloc (mSession); }

    /** Opens one packet in place; false when libsrtp refuses it. */
    bool open (rtc::binary& packet, std::size_t& length)
    {
        int size = static_cast<int> (length);
        if (srtp_unprotect (mSession, packet.data(), &size) != srtp_err_status_ok)
            return false;
        length = static_cast<std::size_t> (size);
        return true;
    }

private:
    rtc::binary mKey;
    srtp_t mSession = nullptr;
};

rtc::binary keyMaterial (SrtpProfile profile)
{
    rtc::binary key (profile == SrtpProfile::AeadAes128Gcm ? 28 : 30);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::byte> (i * 7 + 1);
    return key;
}

class SequenceWrap : public testing::TestWithParam<SrtpProfile>
{
};

TEST_P (SequenceWrap, PacketsAcrossTheWrapOpenWithAnIndependentReceiverInOrder)
{
    auto config = std::make_shared<rtc::RtpPacketizationConfig> (1, "OrvanePelko", 111, 48000);
    config->sequenceNumber = 65535 - 40;
    rtc::AudioRtpPacketizer<48000> packetizer (config);
    const auto key = keyMaterial (GetParam());
    SrtpSession sender (GetParam(), SrtpSession::Direction::Outbound, key);
    IndependentReceiver receiver (GetParam(), key);

    // Through the wrap and a second time past the same sequence numbers, which only the rollover counter
    // tells apart from replays.
    std::uint16_t expected = config->sequenceNumber;
    for (int frame = 0; frame < 65536 + 100; ++frame)
    {
        rtc::message_vector messages{rtc::binary (80, static_cast<std::byte> (frame))};
        packetizer.outgoingChain (messages, [] (rtc::binary) {});
        ASSERT_EQ (messages.size(), 1u);
        auto packet = messages.front();
        const auto sequence = static_cast<std::uint16_t> ((std::to_integer<unsigned> (packet[2]) << 8) |
                                                          std::to_integer<unsigned> (packet[3]));
        ASSERT_EQ (sequence, expected) << "frame " << frame;
        ++expected;

        const auto plain = packet;
        std::size_t length = packet.size();
        packet.resize (length + SrtpSession::MaxTrailer);
        ASSERT_TRUE (sender.protectRtp (packet.data(), length, packet.size())) << "frame " << frame;
        ASSERT_TRUE (receiver.open (packet, length)) << "frame " << frame << ", sequence " << sequence;
        ASSERT_EQ (length, plain.size());
        ASSERT_EQ (std::memcmp (packet.data(), plain.data(), length), 0) << "frame " << frame;
        config->timestamp += 960;
    }
}

INSTANTIATE_TEST_SUITE_P (Profiles, SequenceWrap,
                          testing::Values (SrtpProfile::Aes128CmSha1_80, SrtpProfile::AeadAes128Gcm),
                          [] (const auto& info) {
                              return std::string (info.param == SrtpProfile::AeadAes128Gcm ? "Gcm"
                                                                                           : "CmSha1");
                          });

TEST (SequenceWrapInChromium, TheBrowserHearsAcrossTheWrapWithoutLoss)
{
    rtc::Configuration config;
    config.certificatePemFile = rtc::test::managerStyleCertificate().certificate;
    config.keyPemFile = rtc::test::managerStyleCertificate().key;
    rtc::test::StreamingPeer peer (config);
    ASSERT_TRUE (peer.offer (10s));

    rtc::test::PageServer server (RTC_TEST_PAGE_DIR);
    auto offer = peer.offerJson();
    offer["candidatesInside"] = false;
    offer["toneTimeoutMs"] = 8000;
    offer["statsAfterMs"] = 6000;
    server.setOffer (offer);
    rtc::test::Chromium browser (server.url(), false);

    const auto answer = server.waitFor ("/answer", 20s);
    ASSERT_TRUE (answer);
    ASSERT_NO_THROW (peer.applyAnswer (*answer));
    ASSERT_TRUE (peer.waitForState (rtc::PeerConnection::State::Connected, 10s));
    peer.setNextSequenceNumber (65535 - 25); // the wrap half a second in, before the page judges the tones
    peer.startStreaming();

    const auto tones = server.waitFor ("/tones", 15s);
    ASSERT_TRUE (tones);
    EXPECT_TRUE (tones->at ("ok").get<bool>()) << tones->dump();
    const auto stats = server.waitFor ("/stats", 20s);
    ASSERT_TRUE (stats);
    const auto& inbound = stats->at ("inbound");
    ASSERT_TRUE (inbound.is_object()) << stats->dump (2);
    EXPECT_EQ (inbound.at ("packetsLost").get<int>(), 0) << stats->dump (2);
    EXPECT_GE (inbound.at ("packetsReceived").get<int>(), 50 * 6) << stats->dump (2);
    peer.stopStreaming();
}
} // namespace
