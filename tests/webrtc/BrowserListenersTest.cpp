// Two headless Chromium listeners admitted by the WebRTC manager through the real signalling client and a
// scripted listening service. Runs inside its own network namespace (see CMakeLists.txt).

#include "BrowserHarness.hpp"
#include "browser/ListeningServiceStub.h"
#include "harness/Curl.h"
#include "harness/LogCapture.h"
#include "harness/MessageLoop.h"
#include "signalling/SignalingClient.h"
#include "webrtc/WebRTCManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

namespace
{
using namespace std::chrono_literals;

const std::string studioId = "0b5e55ed-1234-4abc-8def-00000000beef";

/** One browser that opened the listen link: the receiver page on its own loopback server, in Chromium. */
struct BrowserListener
{
    explicit BrowserListener (std::string id) : listenerId (std::move (id)) {}

    void open (const ListeningServiceStub::Offer& offer)
    {
        page.setOffer ({{"sdp", offer.sdp},
                        {"candidates", offer.candidates},
                        {"candidatesInside", false},
                        {"toneTimeoutMs", 10000},
                        {"statsAfterMs", 500}});
        chromium = std::make_unique<rtc::test::Chromium> (page.url(), false);
    }

    std::string diagnostics() const
    {
        std::ostringstream out;
        out << listenerId << " page log:\n";
        for (const auto& line : page.log())
            out << "  " << line << "\n";
        if (chromium != nullptr)
        {
            const auto output = chromium->output();
            out << "chromium (tail):\n" << output.substr (output.size() > 2000 ? output.size() - 2000 : 0);
        }
        return out.str();
    }

    const std::string listenerId;
    rtc::test::PageServer page{RTC_TEST_PAGE_DIR};
    std::unique_ptr<rtc::test::Chromium> chromium;
};

/** The audio engine's side: 20 ms stereo Opus frames (440 Hz left, 880 Hz right) into the queue in real
    time. */
class TonePump
{
public:
    explicit TonePump (EncodedPacketQueue& queue)
        : thread (
              [this, &queue]
              {
                  rtc::test::ToneEncoder encoder;
                  auto next = std::chrono::steady_clock::now();
                  while (running)
                  {
                      auto packet = std::make_unique<EncodedPacket>();
                      packet->payload = encoder.nextFrame();
                      queue.push (std::move (packet));
                      next += 20ms;
                      std::this_thread::sleep_until (next);
                  }
              })
    {
    }

    ~TonePump()
    {
        running = false;
        thread.join();
    }

private:
    std::atomic<bool> running{true};
    std::thread thread;
};

TEST (BrowserListeners, TwoChromiumListenersHearTheStereoStreamAndLeaveCleanly)
{
    initialiseCurlOnce();
    LogCapture log;
    MessageLoop messages;
    ListeningServiceStub service (studioId, "[]");
    SignalingClient signalling (juce::String (service.baseUrl()));

    // Declared first, so it outlives the manager's send loop even when an assertion ends the test early.
    EncodedPacketQueue packets;
    WebRTCManager::Options options;
    options.stunHost = "127.0.0.1"; // no public STUN server from inside the test network
    WebRTCManager manager (signalling, options);
    manager.encodedPackets = &packets;
    manager.jitterBufferMs = 120;

    // Wired as the processor wires them; streamingState starts at 1 when streaming starts.
    std::vector<WebRTCState> streamingStates{1};
    manager.onConnectionStateChanged = [&] (WebRTCState state) { streamingStates.push_back (state); };
    std::atomic<int> connectedReports{0};
    manager.onListenerConnected = [&] (const juce::String&) { ++connectedReports; };
    signalling.onNewListener = [&] (const juce::String& id) { manager.addListener (id); };
    signalling.onAnswer =
        [&] (const juce::String& id, const juce::String& sdp, const juce::StringArray& candidates)
    { manager.onListenerAnswer (id, sdp, candidates); };
    signalling.pollIntervalMs = [] { return 1000; };
    signalling.onSessionCreated = [&] (const juce::String&)
    {
        manager.setSessionId (signalling.getSessionId());
        manager.prefetchTurnCredentials();
        manager.startSendLoop();
        signalling.startListenerPoll (signalling.getSessionId());
    };

    manager.active = true;
    signalling.startSession (studioId);
    TonePump tones (packets);

    std::vector<std::unique_ptr<BrowserListener>> browsers;
    for (const auto* id : {"listener-1", "listener-2"})
    {
        auto browser = std::make_unique<BrowserListener> (id);
        service.addListener (id);
        ASSERT_TRUE (messages.pumpUntil ([&] { return service.offerFor (id).has_value(); }, 20000))
            << "no offer uploaded for " << id;
        EXPECT_EQ (service.offerFor (id)->bufferMs, 120);
        browser->open (*service.offerFor (id));
        ASSERT_TRUE (
            messages.pumpUntil ([&] { return browser->page.arrival ("/answer").has_value(); }, 20000))
            << browser->diagnostics();
        const auto answer = *browser->page.waitFor ("/answer", 0ms);
        service.setAnswer (id, answer.at ("sdp"), answer.at ("candidates"));
        browsers.push_back (std::move (browser));
    }

    // The count goes up before the transport thread reports the connection, so both are waited for.
    ASSERT_TRUE (messages.pumpUntil (
        [&] { return manager.connectedListenerCount() == 2 && connectedReports.load() == 2; }, 20000))
        << browsers[0]->diagnostics() << browsers[1]->diagnostics();
    EXPECT_EQ (streamingStates, (std::vector<WebRTCState>{1, 2}));
    EXPECT_EQ (connectedReports.load(), 2);

    for (auto& browser : browsers)
    {
        ASSERT_TRUE (messages.pumpUntil ([&] { return browser->page.arrival ("/tones").has_value(); }, 15000))
            << browser->diagnostics();
        const auto heard = *browser->page.waitFor ("/tones", 0ms);
        EXPECT_TRUE (heard.at ("ok").get<bool>()) << browser->listenerId << " heard " << heard.at ("leftHz")
                                                  << " Hz left, " << heard.at ("rightHz") << " Hz right\n"
                                                  << browser->diagnostics();
    }

    // The first listener closes its browser: its peer fails or closes, the manager removes it and deletes
    // it at the service.
    browsers[0].reset();
    ASSERT_TRUE (messages.pumpUntil ([&] { return service.wasDeleted ("listener-1"); }, 45000));
    EXPECT_EQ (manager.findListener ("listener-1"), nullptr);
    EXPECT_EQ (log.countMessage ("WebRTC: removeListener listener-1"), 1);
    EXPECT_EQ (manager.connectedListenerCount(), 1);
    EXPECT_EQ (manager.getConnectionState(), 2);

    // Streaming stops: the second listener's peer is closed, without a deletion request.
    manager.active = false;
    const auto second = manager.findListener ("listener-2");
    ASSERT_NE (second, nullptr);
    manager.stop();
    EXPECT_EQ (second->peerConnection->state(), rtc::PeerConnection::State::Closed);
    EXPECT_EQ (log.countMessage ("WebRTC: removeAllListeners closing listener-2"), 1);
    messages.pumpFor (300);
    EXPECT_FALSE (service.wasDeleted ("listener-2"));
    EXPECT_EQ (manager.getConnectionState(), 0);
    EXPECT_EQ (service.turnRequests(), 3u) << "an empty list is never cached: each listener asks again";
}
} // namespace
