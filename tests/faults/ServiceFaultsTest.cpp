// The listening service misbehaving under a streaming processor: answering just under and just over the
// poll's time-out, with server errors, with JSON that does not parse, with a certificate the plug-in does not
// trust. The processor shows the right text, keeps passing the host's audio through untouched, never holds
// the message thread on the network, and recovers by itself once the service heals. A scripted HTTPS server
// on loopback stands in for the service.

#include "core/PluginProcessor.h"
#include "harness/MessageLoop.h"
#include "harness/ScriptedServer.h"
#include "harness/TestCertificates.h"
#include "support/ProcessorFolder.h"

#include <gtest/gtest.h>

#include <chrono>

namespace
{
using namespace std::chrono_literals;
constexpr const char* studio = "5tud10-fau1t5";
const std::string sessionPath = std::string ("/session/") + studio;
const std::string emptyTable = R"({"listeners": {}, "paused": false})";
constexpr const char* noConnection = "No connection to Orvane";

void routeService (ScriptedServer& server, std::vector<Reply> polls)
{
    server.route ("POST", "/session/control-token", std::vector<Reply>{Reply (200, R"({"token": "tok-1"})")});
    server.route ("POST", "/session/update", std::vector<Reply>{Reply (200, "{}")});
    server.route ("GET", sessionPath, std::move (polls));
    server.route ("DELETE", sessionPath, std::vector<Reply>{Reply (200, "{}")});
}

std::unique_ptr<ScriptedServer> trustedServer (int port = 0)
{
    const auto& certificates = TestCertificates::shared();
    return std::make_unique<ScriptedServer> (certificates.serverCert.getFullPathName().toStdString(),
                                             certificates.serverKey.getFullPathName().toStdString(), nullptr,
                                             port);
}

std::unique_ptr<ScriptedServer> untrustedServer (int port)
{
    const auto& certificates = TestCertificates::shared();
    return std::make_unique<ScriptedServer> (certificates.selfSignedCert.getFullPathName().toStdString(),
                                             certificates.selfSignedKey.getFullPathName().toStdString(),
                                             nullptr, port);
}

struct Fault
{
    const char* name;
    std::vector<Reply> polls; // what the service answers while it misbehaves
    bool untrustedCertificate;
    const char* expectedText; // shown while it misbehaves
};

class ServiceFaults : public testing::TestWithParam<Fault>
{
protected:
    void SetUp() override { folder.getFile().createDirectory(); }
    void TearDown() override { folder.getFile().deleteRecursively(); }

    std::unique_ptr<OrvanepelkoAudioProcessor> makeProcessor (const std::string& serviceUrl)
    {
        OrvanepelkoAudioProcessor::Options options;
        options.serviceUrl = serviceUrl;
        options.signalling.transport.caFile = TestCertificates::shared().caCert.getFullPathName();
        options.webrtc.stunHost = "127.0.0.1";
        options.engine.startEncodingThread = false;
        testsupport::keepProcessorFilesIn (options, folder.getFile());
        folder.getFile().getChildFile ("studio_id.txt").replaceWithText (studio);
        auto processor = std::make_unique<OrvanepelkoAudioProcessor> (options);
        processor->setPlayConfigDetails (2, 2, 48000.0, 256);
        processor->prepareToPlay (48000.0, 256);
        return processor;
    }

    /** Runs host blocks of a ramp through the processor while the message loop runs, for the given time;
        false when any block came back changed. */
    bool hostAudioPassesThrough (OrvanepelkoAudioProcessor& processor, std::chrono::milliseconds duration,
                                 const std::function<bool()>& until = {})
    {
        juce::AudioBuffer<float> block (2, 256);
        juce::MidiBuffer midi;
        const auto deadline = std::chrono::steady_clock::now() + duration;
        bool untouched = true;
        for (int n = 0; std::chrono::steady_clock::now() < deadline && ! (until && until()); ++n)
        {
            for (int channel = 0; channel < 2; ++channel)
                for (int i = 0; i < 256; ++i)
                    block.setSample (channel, i, static_cast<float> ((n * 256 + i) % 200) / 400.0f - 0.25f);
            juce::AudioBuffer<float> original (block);
            processor.processBlock (block, midi);
            for (int channel = 0; channel < 2; ++channel)
                untouched =
                    untouched && std::memcmp (block.getReadPointer (channel),
                                              original.getReadPointer (channel), 256 * sizeof (float)) == 0;
            loop.deliverPending();
            std::this_thread::sleep_for (5ms);
        }
        return untouched;
    }

    MessageLoop loop;
    juce::TemporaryFile folder;
};

TEST_P (ServiceFaults, TheRightTextUntouchedAudioAndRecoveryWhenItHeals)
{
    const auto& fault = GetParam();
    auto server = trustedServer();
    const auto port = server->port();
    auto processor = makeProcessor (server->baseUrl());

    routeService (*server, {Reply (200, emptyTable)});
    processor->startStreaming();
    ASSERT_TRUE (server->waitForCount ("GET", sessionPath, 1));
    ASSERT_EQ (processor->getStreamingState(), 1);

    if (fault.untrustedCertificate)
    {
        server.reset();
        server = untrustedServer (port);
    }
    routeService (*server, fault.polls);
    const auto pollsBefore = server->requestsTo ("GET", sessionPath).size();

    // Three polls of trouble (the slowest take a time-out each), the host's audio running all along.
    const bool expectTrouble = std::string (fault.expectedText) == noConnection;
    const auto troubleTime =
        fault.untrustedCertificate ? 8s : 3 * (1s + std::chrono::milliseconds (fault.polls[0].delayMs)) + 3s;
    EXPECT_TRUE (hostAudioPassesThrough (*processor, troubleTime,
                                         [&]
                                         {
                                             return expectTrouble && processor->isConnectionLost() &&
                                                    processor->getStatusText() == fault.expectedText;
                                         }));
    EXPECT_EQ (processor->getStatusText(), fault.expectedText);
    EXPECT_EQ (processor->isConnectionLost(), expectTrouble);
    EXPECT_EQ (processor->getStreamingState(), 1) << "the session keeps running";
    if (! fault.untrustedCertificate)
    {
        // Each poll ended by its own time-out at the latest: the next one followed within it and the
        // interval.
        const auto polls = server->requestsTo ("GET", sessionPath);
        ASSERT_GE (polls.size(), pollsBefore + 3);
        for (auto i = pollsBefore + 1; i < polls.size(); ++i)
            EXPECT_LE (polls[i].atMs - polls[i - 1].atMs, 5000 + 1000 + 1500) << "poll " << i;
    }

    // Healed: the text goes and the session is as before, without anyone doing anything.
    if (fault.untrustedCertificate)
    {
        server.reset();
        server = trustedServer (port);
    }
    routeService (*server, {Reply (200, emptyTable)});
    EXPECT_TRUE (hostAudioPassesThrough (
        *processor, 15s,
        [&] { return processor->getStatusText().isEmpty() && ! processor->isConnectionLost(); }));
    EXPECT_EQ (processor->getStatusText(), "");
    EXPECT_FALSE (processor->isConnectionLost());
    EXPECT_EQ (processor->getStreamingState(), 1);

    // The message thread waits for the signalling thread at most its own second (the limit leaves room for a
    // busy machine); the session's end goes to the service from a thread of its own, as when the user
    // presses Stop.
    const auto stopping = std::chrono::steady_clock::now();
    processor->stopStreaming (3, true);
    EXPECT_LT (std::chrono::steady_clock::now() - stopping, 2500ms)
        << "the message thread waited for the network";
    loop.deliverPending();
}

INSTANTIATE_TEST_SUITE_P (
    Faults, ServiceFaults,
    testing::Values (
        Fault{"ServerErrors", {Reply (500, "oops")}, false, noConnection},
        Fault{"JustOverThePollTimeOut", {Reply (200, emptyTable).after (5600)}, false, noConnection},
        Fault{"JustUnderThePollTimeOut", {Reply (200, emptyTable).after (4200)}, false, ""},
        Fault{"MalformedJson", {Reply (200, R"({"listeners": {"L1": )")}, false, ""},
        Fault{"UntrustedCertificate", {Reply (200, emptyTable)}, true, noConnection}),
    [] (const auto& info) { return std::string (info.param.name); });
} // namespace
