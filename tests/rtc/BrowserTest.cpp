// Headless Chromium receives our stream. Runs inside its own network namespace (see CMakeLists.txt), where
// both sides gather host candidates on 10.200.0.1 and 10.200.0.2.

#include "BrowserHarness.hpp"
#include "TestCertificates.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace
{

using namespace std::chrono_literals;
using State = rtc::PeerConnection::State;

// One parameter set for ChromiumReceives. `name` becomes the suffix of the test's name through the
// lambda in INSTANTIATE_TEST_SUITE_P. The other fields go into the offer JSON or the Chromium
// launch.
struct BrowserShape
{
    const char* name;
    bool hideLocalIps;     ///< Chromium's default: host candidates as mDNS names
    bool candidatesInside; ///< the answer's SDP carries the candidates instead of the list
    // Also sets the packetsReceived floor, at 50 per second, and how long the test waits for
    // /stats: this value plus 10 s.
    int statisticsSeconds; ///< how long the page listens before it reports its statistics
};

class ChromiumReceives : public testing::TestWithParam<BrowserShape>
{
protected:
    // Collects the lines the page logged and the tail of Chromium's output, and is appended to
    // assertion messages so a failed run shows what both sides saw.
    std::string diagnostics (rtc::test::PageServer& server, rtc::test::Chromium& browser)
    {
        std::ostringstream out;
        out << "page log:\n";
        for (const auto& line : server.log())
            out << "  " << line << "\n";
        const auto chromium = browser.output();
        // Prints only the last 3000 characters. With 5000 characters of output, printing starts at
        // 2000. Output of 3000 characters or fewer starts at 0 and is printed whole.
        out << "chromium output (tail):\n"
            << chromium.substr (chromium.size() > 3000 ? chromium.size() - 3000 : 0);
        return out.str();
    }
};

// The order matters. Our offer is completed first, so the JSON served at /offer already holds
// every candidate. Then the page server and Chromium start. The answer is applied and the test
// waits for Connected. Only then does streaming begin, followed by the /tones and /stats reports.
TEST_P (ChromiumReceives, StereoOpusWithPayloadType111FromSsrc1WithoutLoss)
{
    const auto& shape = GetParam();
    rtc::Configuration config;
    config.certificatePemFile = rtc::test::managerStyleCertificate().certificate;
    config.keyPemFile = rtc::test::managerStyleCertificate().key;
    rtc::test::StreamingPeer peer (config);
    ASSERT_TRUE (peer.offer (10s));

    rtc::test::PageServer server (RTC_TEST_PAGE_DIR);
    auto offer = peer.offerJson();
    // Page settings travel inside the offer JSON. For the 10 s shape, statsAfterMs becomes 10000.
    offer["candidatesInside"] = shape.candidatesInside;
    offer["toneTimeoutMs"] = 8000;
    offer["statsAfterMs"] = shape.statisticsSeconds * 1000;
    server.setOffer (offer);
    rtc::test::Chromium browser (server.url(), shape.hideLocalIps);

    const auto answer = server.waitFor ("/answer", 20s);
    ASSERT_TRUE (answer) << diagnostics (server, browser);
    const auto answerSdp = answer->at ("sdp").get<std::string>();
    // Searches the SDP and the dumped candidate list together, so the check passes wherever the
    // browser put its .local names.
    if (shape.hideLocalIps)
    {
        EXPECT_NE ((answerSdp + answer->at ("candidates").dump()).find (".local"), std::string::npos)
            << "the browser should have sent mDNS host candidates";
    }
    ASSERT_NO_THROW (peer.applyAnswer (*answer));
    ASSERT_TRUE (peer.waitForState (State::Connected, 10s)) << diagnostics (server, browser);
    peer.startStreaming();

    const auto tones = server.waitFor ("/tones", 15s);
    ASSERT_TRUE (tones) << "the page never reported on the tones\n" << diagnostics (server, browser);
    EXPECT_TRUE (tones->at ("ok").get<bool>())
        << "THE TONES DID NOT ARRIVE: left " << tones->at ("leftHz") << " Hz (" << tones->at ("leftDb")
        << " dB), right " << tones->at ("rightHz") << " Hz (" << tones->at ("rightDb") << " dB), "
        << tones->at ("channels") << " channels\n"
        << diagnostics (server, browser);
    // Measures from our first frame to the moment the /tones POST reached the server, both taken
    // from the steady clock.
    EXPECT_LT (*server.arrival ("/tones") - peer.streamingStarted(), 5s)
        << "440/880 Hz must be heard within 5 s";

    const auto stats = server.waitFor ("/stats", std::chrono::seconds (shape.statisticsSeconds + 10));
    ASSERT_TRUE (stats) << diagnostics (server, browser);
    const auto& inbound = stats->at ("inbound");
    ASSERT_TRUE (inbound.is_object()) << stats->dump (2);
    EXPECT_EQ (inbound.at ("ssrc").get<std::uint32_t>(), 1u);
    EXPECT_EQ (stats->at ("codec").at ("payloadType").get<int>(), 111);
    EXPECT_EQ (stats->at ("codec").at ("mimeType").get<std::string>(), "audio/opus");
    EXPECT_EQ (inbound.at ("packetsLost").get<int>(), 0) << stats->dump (2);
    // One 20 ms frame per packet gives 50 packets a second, so the floor is 500 for the 10 s shape
    // and 150 for the 3 s shape.
    EXPECT_GE (inbound.at ("packetsReceived").get<int>(), 50 * shape.statisticsSeconds) << stats->dump (2);
    // remoteOutbound only appears once the browser has taken in one of our RTCP sender reports.
    EXPECT_TRUE (stats->at ("remoteOutbound").is_object()) << "the browser saw no RTCP sender report\n"
                                                           << stats->dump (2);
    EXPECT_EQ (peer.framesRefused(), 0);
    // Chromium reports every few seconds; the first report that refers to one of ours may still be on its
    // way.
    const auto deadline = std::chrono::steady_clock::now() + 8s;
    // Polls every 50 ms, for up to 8 s, until the connection has a round-trip time from a receiver
    // report.
    while (! peer.peerConnection().rtt() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (50ms);
    EXPECT_TRUE (peer.peerConnection().rtt()) << "no receiver report with a round trip came back";
    peer.stopStreaming();
    // The recorded transitions must be exactly Connecting then Connected. Any extra state, such as
    // a drop while streaming, fails this check.
    EXPECT_EQ (peer.states(), (std::vector<State>{State::Connecting, State::Connected}));
}

// There are two shapes. One uses plain IP candidates sent in a separate list and listens for 10 s.
// The other uses mDNS names carried inside the answer SDP and listens for 3 s.
INSTANTIATE_TEST_SUITE_P (Shapes, ChromiumReceives,
                          testing::Values (BrowserShape{"PlainIpCandidatesApart", false, false, 10},
                                           BrowserShape{"MdnsCandidatesInsideTheAnswer", true, true, 3}),
                          [] (const auto& info) { return std::string (info.param.name); });

} // namespace
