// The whole listening path with the project's own media transport: one rtc peer connection offers through
// the real service to the real listener page in headless Chromium and Firefox, inside a network namespace,
// and sends a stereo test signal (440 Hz left, 880 Hz right) encoded with Opus. The page must hear each tone
// on its own channel, and the listener table must show the listener answered and listening.

#include "HeadlessBrowser.h"
#include "ServiceTestSupport.h"

#include <rtc/rtc.hpp>

#include <gtest/gtest.h>
#include <opus.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <future>
#include <map>
#include <thread>

using namespace orvane::service;
using namespace orvane::service::testing;
using namespace std::chrono_literals;

namespace
{
constexpr int sampleRate = 48000;
constexpr int frameSamples = 960; // 20 ms

/** Sends 20 ms Opus frames of a 440 Hz tone on the left and an 880 Hz tone on the right, in real time,
    until stopped, advancing the RTP timestamp by one frame each time, as the plug-in's broadcast loop does.
 */
class ToneSender
{
public:
    ToneSender (std::shared_ptr<rtc::Track> track, std::shared_ptr<rtc::RtpPacketizationConfig> config)
        : thread ([this, track, config] { run (*track, *config); })
    {
    }

    ~ToneSender()
    {
        stopping = true;
        thread.join();
    }

private:
    void run (rtc::Track& track, rtc::RtpPacketizationConfig& config)
    {
        int error = 0;
        OpusEncoder* encoder = opus_encoder_create (sampleRate, 2, OPUS_APPLICATION_AUDIO, &error);
        ASSERT_EQ (error, OPUS_OK);
        opus_encoder_ctl (encoder, OPUS_SET_BITRATE (128000));
        std::vector<float> pcm (frameSamples * 2);
        std::vector<unsigned char> packet (4000);
        long long position = 0;
        auto next = std::chrono::steady_clock::now();
        while (! stopping)
        {
            for (int i = 0; i < frameSamples; ++i, ++position)
            {
                const double t = static_cast<double> (position) / sampleRate;
                pcm[2 * i] = static_cast<float> (0.25 * std::sin (2 * M_PI * 440 * t));
                pcm[2 * i + 1] = static_cast<float> (0.25 * std::sin (2 * M_PI * 880 * t));
            }
            const int bytes = opus_encode_float (encoder, pcm.data(), frameSamples, packet.data(),
                                                 static_cast<opus_int32> (packet.size()));
            if (bytes > 0)
                track.send (reinterpret_cast<const rtc::byte*> (packet.data()),
                            static_cast<std::size_t> (bytes));
            config.timestamp += frameSamples;
            next += 20ms;
            std::this_thread::sleep_until (next);
        }
        opus_encoder_destroy (encoder);
    }

    std::atomic<bool> stopping{false};
    std::thread thread;
};

/** The plug-in's side of one listener: a peer connection with one send-only Opus track, offered once
    gathering is complete, as the WebRTC manager does. */
class ListenerPeer
{
public:
    ListenerPeer()
    {
        rtc::Description::Audio audio ("0", rtc::Description::Direction::SendOnly);
        audio.addOpusCodec (111, "stereo=1;sprop-stereo=1;minptime=20;maxaveragebitrate=96000;useinbandfec=1;"
                                 "cbr=0;maxplaybackrate=48000");
        audio.addSSRC (1, "orvane", "stream", "audio");
        track = peer->addTrack (audio);
        auto packetizer = std::make_shared<rtc::AudioRtpPacketizer<sampleRate>> (rtpConfig);
        packetizer->addToChain (std::make_shared<rtc::RtcpSrReporter> (rtpConfig));
        track->setMediaHandler (packetizer);

        peer->onLocalCandidate (
            [this] (rtc::Candidate candidate)
            {
                std::scoped_lock lock (mutex);
                candidates.push_back (std::string (candidate));
            });
        peer->onGatheringStateChange (
            [this] (rtc::PeerConnection::GatheringState gathering)
            {
                if (gathering == rtc::PeerConnection::GatheringState::Complete)
                    gathered.set_value();
            });
        peer->onStateChange ([this] (rtc::PeerConnection::State now) { state = now; });
        peer->setLocalDescription (rtc::Description::Type::Offer);
    }

    ~ListenerPeer()
    {
        sender.reset();
        peer->close();
    }

    /** The offer upload's body, once gathering has completed; empty when it does not within 15 s. */
    std::string offerBody()
    {
        if (gathered.get_future().wait_for (15s) != std::future_status::ready)
            return {};
        std::scoped_lock lock (mutex);
        return Json{{"offer", peer->localDescription()->generateSdp()},
                    {"iceCandidates", candidates},
                    {"bufferMs", 0}}
            .dump();
    }

    void applyAnswer (const Json& answer)
    {
        peer->setRemoteDescription (
            rtc::Description (answer["answer"].get<std::string>(), rtc::Description::Type::Answer));
        for (const auto& line : answer["candidates"])
            peer->addRemoteCandidate (rtc::Candidate (line.get<std::string>(), "0"));
        answered = true;
    }

    /** Starts the test signal once connected; true while it is being sent. */
    bool sendWhenConnected()
    {
        if (! sender && state == rtc::PeerConnection::State::Connected)
            sender = std::make_unique<ToneSender> (track, rtpConfig);
        return sender != nullptr;
    }

    bool answered = false;

private:
    std::shared_ptr<rtc::PeerConnection> peer = std::make_shared<rtc::PeerConnection> (rtc::Configuration{});
    std::shared_ptr<rtc::Track> track;
    std::shared_ptr<rtc::RtpPacketizationConfig> rtpConfig =
        std::make_shared<rtc::RtpPacketizationConfig> (1, "orvane", 111, sampleRate);
    std::mutex mutex;
    std::vector<std::string> candidates; // guarded by mutex
    std::promise<void> gathered;
    std::atomic<rtc::PeerConnection::State> state{rtc::PeerConnection::State::New};
    std::unique_ptr<ToneSender> sender;
};

} // namespace

class ListenerPageWithRtc : public ::testing::TestWithParam<HeadlessBrowser::Kind>
{
};

TEST_P (ListenerPageWithRtc, HearsTheStereoSignalAndReportsListening)
{
    ASSERT_TRUE (insideTestNetwork()) << "browser tests run only inside scripts/netns-run.sh";
    TempFolder data;
    LocalService service (testConfig (data.path()));
    const HttpsClient plugin = service.client ("127.0.0.1").withHeaders ({studioKeyHeader()});
    const std::string session = "/session/" + std::string (studioA);
    ASSERT_EQ (plugin.post ("/session/control-token", Json{{"studioId", studioA}}.dump()).status, 200);

    HeadlessBrowser browser ("https://127.0.0.1:" + std::to_string (service.server->port()) + "/listen/" +
                                 studioA + "?debug",
                             {GetParam(), TestCertificates::get().caFile, TestCertificates::get().certFile});

    // The plug-in's poll loop: a peer for every listener without an offer, its answer applied once the table
    // shows one, and the signal sent once connected. A page that could not use an offer joins again as a
    // new listener, which gets a new peer.
    std::map<std::string, std::unique_ptr<ListenerPeer>> peers;
    bool tonesHeard = false;
    std::size_t checkedMessages = 0;
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (! tonesHeard && std::chrono::steady_clock::now() < deadline)
    {
        const Json listeners = plugin.get (session).json()["listeners"];
        for (const auto& [id, row] : listeners.items())
        {
            auto& peer = peers[id];
            if (! peer && row["hasOffer"] == false)
            {
                peer = std::make_unique<ListenerPeer>();
                const auto offered = plugin.post (session + "/listener/" + id + "/offer", peer->offerBody());
                ASSERT_EQ (offered.status, 200) << offered.body;
            }
            if (peer && row["hasAnswer"] == true && ! peer->answered)
                peer->applyAnswer (plugin.get (session + "/listener/" + id + "/answer").json());
            if (peer)
                peer->sendWhenConnected();
        }
        const auto count = browser.messageCount();
        while (! tonesHeard && checkedMessages < count)
            if (auto message = browser.waitForConsole ("", 0ms, checkedMessages++))
                tonesHeard = pageHearsTones (*message);
        std::this_thread::sleep_for (200ms);
    }
    EXPECT_TRUE (tonesHeard) << "page console:\n" << browser.transcript();

    bool listening = false;
    for (int i = 0; i < 50 && ! listening; ++i)
    {
        const Json listeners = plugin.get (session).json()["listeners"];
        for (const auto& [id, row] : listeners.items())
            listening = listening || (row["hasAnswer"] == true && row["listening"] == true);
        if (! listening)
            std::this_thread::sleep_for (100ms);
    }
    EXPECT_TRUE (listening) << plugin.get (session).body;
}

INSTANTIATE_TEST_SUITE_P (Browsers, ListenerPageWithRtc,
                          ::testing::Values (HeadlessBrowser::Kind::Chromium, HeadlessBrowser::Kind::Firefox),
                          [] (const auto& info) { return std::string (HeadlessBrowser::name (info.param)); });
