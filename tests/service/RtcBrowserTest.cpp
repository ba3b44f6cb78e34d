// The whole listening path with the project's own media transport: one rtc peer connection offers through
// the real service to the real listener page in headless Chromium, inside a network namespace, and sends a
// stereo test signal (440 Hz left, 880 Hz right) encoded with Opus. The page must hear each tone on its own
// channel, and the listener table must show the listener answered and listening.

#include "HeadlessChromium.h"
#include "ServiceTestSupport.h"

#include <rtc/rtc.hpp>

#include <gtest/gtest.h>
#include <opus.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <future>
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

    int framesSent() const { return sent.load(); }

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
            if (bytes > 0 && track.send (reinterpret_cast<const rtc::byte*> (packet.data()),
                                         static_cast<std::size_t> (bytes)))
                ++sent;
            config.timestamp += frameSamples;
            next += 20ms;
            std::this_thread::sleep_until (next);
        }
        opus_encoder_destroy (encoder);
    }

    std::atomic<bool> stopping{false};
    std::atomic<int> sent{0};
    std::thread thread;
};
} // namespace

TEST (ListenerPageWithRtc, HearsTheStereoSignalAndReportsListening)
{
    ASSERT_TRUE (insideTestNetwork()) << "browser tests run only inside scripts/netns-run.sh";
    TempFolder data;
    LocalService service (testConfig (data.path()));
    const HttpsClient plugin = service.client ("127.0.0.1");
    const std::string session = "/session/" + std::string (studioA);
    ASSERT_EQ (plugin.post ("/session/control-token", Json{{"studioId", studioA}}.dump()).status, 200);

    HeadlessChromium browser ("https://127.0.0.1:" + std::to_string (service.server->port()) + "/listen/" +
                                  studioA + "?debug",
                              {TestCertificates::get().certFile});
    const auto joined = browser.waitForConsole ("joined as ", 15s);
    ASSERT_TRUE (joined) << browser.transcript();
    const std::string listenerId = joined->substr (joined->find ("joined as ") + 10);
    ASSERT_EQ (plugin.get (session).json()["listeners"][listenerId]["hasOffer"], false);

    // The plug-in's side: one send-only Opus track, the offer once gathering is complete.
    auto peer = std::make_shared<rtc::PeerConnection> (rtc::Configuration{});
    rtc::Description::Audio audio ("0", rtc::Description::Direction::SendOnly);
    audio.addOpusCodec (111,
                        "stereo=1;sprop-stereo=1;minptime=20;maxaveragebitrate=96000;useinbandfec=1;cbr=0;"
                        "maxplaybackrate=48000");
    audio.addSSRC (1, "orvane", "stream", "audio");
    auto track = peer->addTrack (audio);
    auto rtpConfig = std::make_shared<rtc::RtpPacketizationConfig> (1, "orvane", 111, sampleRate);
    auto packetizer = std::make_shared<rtc::AudioRtpPacketizer<sampleRate>> (rtpConfig);
    packetizer->addToChain (std::make_shared<rtc::RtcpSrReporter> (rtpConfig));
    track->setMediaHandler (packetizer);

    std::mutex mutex;
    std::vector<std::string> candidates;
    std::promise<void> gathered;
    std::atomic<rtc::PeerConnection::State> state{rtc::PeerConnection::State::New};
    peer->onLocalCandidate (
        [&] (rtc::Candidate candidate)
        {
            std::scoped_lock lock (mutex);
            candidates.push_back (std::string (candidate));
        });
    peer->onGatheringStateChange (
        [&] (rtc::PeerConnection::GatheringState gathering)
        {
            if (gathering == rtc::PeerConnection::GatheringState::Complete)
                gathered.set_value();
        });
    peer->onStateChange ([&] (rtc::PeerConnection::State now) { state = now; });
    peer->setLocalDescription (rtc::Description::Type::Offer);
    ASSERT_EQ (gathered.get_future().wait_for (15s), std::future_status::ready);

    std::vector<std::string> offerCandidates;
    {
        std::scoped_lock lock (mutex);
        offerCandidates = candidates;
    }
    const auto offered = plugin.post (session + "/listener/" + listenerId + "/offer",
                                      Json{{"offer", peer->localDescription()->generateSdp()},
                                           {"iceCandidates", offerCandidates},
                                           {"bufferMs", 0}}
                                          .dump());
    ASSERT_EQ (offered.status, 200) << offered.body;

    // The page answers; the plug-in fetches the answer once the table says so.
    Json answer;
    for (int i = 0; i < 75 && answer.is_null(); ++i)
    {
        if (plugin.get (session).json()["listeners"][listenerId]["hasAnswer"] == true)
            answer = plugin.get (session + "/listener/" + listenerId + "/answer").json();
        else
            std::this_thread::sleep_for (200ms);
    }
    ASSERT_FALSE (answer.is_null()) << browser.transcript();
    peer->setRemoteDescription (
        rtc::Description (answer["answer"].get<std::string>(), rtc::Description::Type::Answer));
    for (const auto& line : answer["candidates"])
        peer->addRemoteCandidate (rtc::Candidate (line.get<std::string>(), "0"));

    for (int i = 0; i < 150 && state != rtc::PeerConnection::State::Connected; ++i)
        std::this_thread::sleep_for (100ms);
    ASSERT_EQ (state.load(), rtc::PeerConnection::State::Connected) << browser.transcript();

    ToneSender sender (track, rtpConfig);
    bool tonesHeard = false;
    std::size_t from = 0;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (! tonesHeard && std::chrono::steady_clock::now() < deadline)
    {
        // The page logs, in debug mode: "audio left=440Hz/-15.1dB right=880Hz/-15.1dB listening=true".
        const auto reading = browser.waitForConsole ("listening=true", 1s, from);
        from = browser.messageCount();
        int leftHz = 0, rightHz = 0;
        double leftDb = -100, rightDb = -100;
        if (! reading || reading->find ("audio left=") == std::string::npos ||
            std::sscanf (reading->c_str() + reading->find ("audio left="),
                         "audio left=%dHz/%lfdB right=%dHz/%lfdB", &leftHz, &leftDb, &rightHz, &rightDb) != 4)
            continue;
        tonesHeard =
            std::abs (leftHz - 440) <= 8 && std::abs (rightHz - 880) <= 8 && leftDb > -30 && rightDb > -30;
    }
    EXPECT_TRUE (tonesHeard) << "frames sent: " << sender.framesSent() << "\npage console:\n"
                             << browser.transcript();

    bool listening = false;
    for (int i = 0; i < 50 && ! listening; ++i)
    {
        const auto row = plugin.get (session).json()["listeners"][listenerId];
        listening = row["hasAnswer"] == true && row["listening"] == true;
        if (! listening)
            std::this_thread::sleep_for (100ms);
    }
    EXPECT_TRUE (listening) << plugin.get (session).body;
    peer->close();
}
