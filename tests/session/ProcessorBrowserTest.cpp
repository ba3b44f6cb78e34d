// The session from Start to sound, at the processor: an instance started against the real listening service
// streams a stereo test signal fed through processBlock at real-time pace to a headless-Chromium listener
// inside the test's network namespace. Its state goes from streaming to connected, it counts the listener,
// the connection beep sounds in the host's output while the listener still hears only the signal, and Stop
// ends the session at the service.

#include "HostAudioThread.h"
#include "core/PluginProcessor.h"
#include "harness/MessageLoop.h"
#include "support/ProcessorFolder.h"

#include "HeadlessBrowser.h"
#include "ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>

namespace svc = orvane::service::testing;
using namespace std::chrono_literals;

namespace
{
class StateRecorder final : public OrvanepelkoAudioProcessor::Listener
{
public:
    void streamingStateChanged (int state) override { states.push_back (state); }
    void listenUrlChanged (const juce::String&) override {}
    std::vector<int> states;
};

} // namespace

TEST (ProcessorWithBrowser, StreamsToAListenerAndEndsTheSessionOnStop)
{
    ASSERT_TRUE (svc::insideTestNetwork()) << "browser tests run only inside scripts/netns-run.sh";
    MessageLoop loop;
    svc::TempFolder data;
    svc::LocalService service (svc::testConfig (data.path()));
    const auto& certificates = svc::TestCertificates::get();
    const std::string studio = svc::studioA;

    juce::TemporaryFile folder;
    folder.getFile().createDirectory();
    folder.getFile().getChildFile ("studio_id.txt").replaceWithText (studio);

    OrvanepelkoAudioProcessor::Options options;
    options.serviceUrl = "https://127.0.0.1:" + juce::String (service.server->port());
    options.signalling.transport.caFile = certificates.caFile.string();
    options.webrtc.stunHost = "127.0.0.1";
    testsupport::keepProcessorFilesIn (options, folder.getFile());

    auto processor = std::make_unique<OrvanepelkoAudioProcessor> (options);
    StateRecorder recorder;
    processor->addListener (&recorder);
    processor->setPlayConfigDetails (2, 2, sampleRate, blockSize);
    processor->prepareToPlay (sampleRate, blockSize);
    processor->setReconnectBeepEnabled (true);

    {
        HostAudioThread audio (*processor);
        processor->startStreaming();
        ASSERT_EQ (processor->getStreamingState(), 1) << processor->getStatusText();
        const auto listenUrl = processor->getListenUrl();
        ASSERT_EQ (listenUrl, options.serviceUrl + "/listen/" + juce::String (studio));

        svc::HeadlessBrowser browser (
            listenUrl.toStdString() + "?debug",
            {svc::HeadlessBrowser::Kind::Chromium, certificates.caFile, certificates.certFile});

        std::size_t checked = 0;
        bool tonesHeard = false;
        const bool connected = loop.pumpUntil (
            [&]
            {
                while (! tonesHeard && checked < browser.messageCount())
                    if (const auto message = browser.waitForConsole ("", 0ms, checked++))
                        tonesHeard = svc::pageHearsTones (*message);
                return tonesHeard && processor->getConnectedListenerCount() == 1 &&
                       processor->getStreamingState() == 2;
            },
            45'000);
        EXPECT_TRUE (connected) << "state " << processor->getStreamingState() << ", listeners "
                                << processor->getConnectedListenerCount() << ", page console:\n"
                                << browser.transcript();

        ASSERT_GE (recorder.states.size(), 2u);
        EXPECT_EQ (recorder.states.front(), 1);
        EXPECT_EQ (recorder.states.back(), 2);

        // The beep lasts under 200 ms; by the time the page reports the tones it has played.
        loop.pumpUntil ([&] { return audio.loudestAddedSample() > 0.2f; }, 3000);
        EXPECT_NEAR (audio.loudestAddedSample(), 0.25f, 0.02f) << "the connection beep in the host output";
        EXPECT_TRUE (service.server->api().sessions().isHeldBy (studio, "127.0.0.1"));

        // The listener keeps hearing just the signal after the beep.
        const auto afterBeep = browser.messageCount();
        bool stillClean = false;
        loop.pumpUntil (
            [&]
            {
                for (auto i = afterBeep; i < browser.messageCount() && ! stillClean; ++i)
                    if (const auto message = browser.waitForConsole ("audio left=", 0ms, i))
                        stillClean = svc::pageHearsTones (*message);
                return stillClean;
            },
            10'000);
        EXPECT_TRUE (stillClean) << browser.transcript();

        processor->stopStreaming (3, false);
        EXPECT_EQ (processor->getStreamingState(), 0);
        EXPECT_FALSE (service.server->api().sessions().isHeldBy (studio, "127.0.0.1"))
            << "the session DELETE reached the service";
    }

    processor->removeListener (&recorder);
    processor->releaseResources();
    processor.reset();
    loop.deliverPending();
}
