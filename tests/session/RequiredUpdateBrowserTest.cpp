// An operator requires an update while a processor streams to a headless-Chromium listener: the real
// listening service binary is given a new configuration and SIGHUP, the processor's next version check
// stops the stream and refuses Start, and when the service lifts the requirement Start works again.

#include "HostAudioThread.h"
#include "core/PluginProcessor.h"
#include "harness/MessageLoop.h"
#include "support/ProcessorFolder.h"

#include "HeadlessBrowser.h"
#include "ServiceTestSupport.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace svc = orvane::service::testing;
using namespace std::chrono_literals;

namespace
{
/** The service binary with a configuration file that the test rewrites and reloads. */
class ServiceProcess
{
public:
    // Members are built in declaration order, so certificates, folder, port and configFile are all
    // ready before this body writes the configuration. The file must exist before the binary
    // starts, because its path is on the command line. The readiness loop asks /version up to 250
    // times, 20 ms apart (about 5 s in all). The constructor goes on even if no 200 ever came, and
    // later steps then fail.
    ServiceProcess()
    {
        writeConfig ("latest-version = 1.0.21\n");
        process = std::make_unique<testsupport::ChildProcess> (
            std::vector<std::string>{ORVANE_SERVICE_BINARY, "--config", configFile.string()});
        const svc::HttpsClient client (baseUrl(), certificates.caFile);
        for (int i = 0; i < 250 && client.get ("/version").status != 200; ++i)
            std::this_thread::sleep_for (20ms);
    }

    // The process member is destroyed before the temporary folder, because members go in reverse
    // declaration order. So the folder holding the configuration outlives the binary.
    ~ServiceProcess()
    {
        process->signal (SIGTERM);
        process->waitForExit (10s);
    }

    std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string (port); }

    /** Announces a version through the configuration file and SIGHUP, as an operator would. */
    bool announce (const std::string& versionLines)
    {
        writeConfig (versionLines);
        const auto from = process->lineCount();
        process->signal (SIGHUP);
        return process->waitForLine ("reloaded the configuration on SIGHUP", 10s, from).has_value();
    }

    std::string output() { return process->output(); }

    const svc::TestCertificates& certificates = svc::TestCertificates::get();

private:
    // The temporary ofstream truncates the file and is closed at the end of this statement. The
    // file is therefore complete before the binary starts or gets SIGHUP. The same port is written
    // every time, so a reload keeps the service where baseUrl points.
    void writeConfig (const std::string& versionLines)
    {
        std::ofstream (configFile) << "address = 127.0.0.1\nport = " << port << "\n"
                                   << "cert = " << certificates.certFile.string() << "\n"
                                   << "key = " << certificates.keyFile.string() << "\n"
                                   << "data-dir = data\nrate-limit = 0\n"
                                   << versionLines;
    }

    svc::TempFolder folder;
    const int port = testsupport::freeLoopbackPort();
    std::filesystem::path configFile = folder.path() / "service.conf";
    std::unique_ptr<testsupport::ChildProcess> process;
};
} // namespace

TEST (RequiredUpdateWithBrowser, AnOperatorsRequiredUpdateStopsALiveStreamUntilItIsLifted)
{
    ASSERT_TRUE (svc::insideTestNetwork()) << "browser tests run only inside scripts/netns-run.sh";
    MessageLoop loop;
    ServiceProcess service;
    const std::string studio = svc::studioA;

    // The temporary file's path is made into a directory for the processor's files, seeded with a
    // studio_id.txt naming the studio.
    juce::TemporaryFile folder;
    folder.getFile().createDirectory();
    folder.getFile().getChildFile ("studio_id.txt").replaceWithText (studio);

    OrvanepelkoAudioProcessor::Options options;
    options.serviceUrl = service.baseUrl();
    options.signalling.transport.caFile = service.certificates.caFile.string();
    options.webrtc.stunHost = "127.0.0.1";
    // One check a second instead of every half hour; the first still comes after the usual 3 s.
    options.versionCheck.laterWaitSlices = 10;
    options.versionCheck.transport.caFile = service.certificates.caFile.string();
    testsupport::keepProcessorFilesIn (options, folder.getFile());

    auto processor = std::make_unique<OrvanepelkoAudioProcessor> (options);
    processor->setPlayConfigDetails (2, 2, sampleRate, blockSize);
    processor->prepareToPlay (sampleRate, blockSize);

    {
        // The audio thread lives only in this block, so it has stopped before releaseResources
        // runs below.
        HostAudioThread audio (*processor);
        processor->startStreaming();
        ASSERT_EQ (processor->getStreamingState(), 1) << processor->getStatusText();
        svc::HeadlessBrowser browser (processor->getListenUrl().toStdString(),
                                      {svc::HeadlessBrowser::Kind::Chromium, service.certificates.caFile,
                                       service.certificates.certFile});
        // pumpUntil runs the message loop while it waits, so the processor's posted updates can
        // change the state the predicate reads.
        ASSERT_TRUE (loop.pumpUntil ([&] { return processor->getStreamingState() == 2; }, 45'000))
            << "state " << processor->getStreamingState() << ", page console:\n"
            << browser.transcript();

        ASSERT_TRUE (service.announce ("latest-version = 1.0.22\nupdate-required = true\n"))
            << service.output();
        // With one check a second, the 5000 limit leaves room for several checks after the reload.
        EXPECT_TRUE (loop.pumpUntil ([&] { return processor->isUpdateRequired(); }, 5000))
            << "one check (a second) after the announcement";
        EXPECT_EQ (processor->getStreamingState(), 0);
        EXPECT_EQ (processor->getStatusText(), "Update required to keep streaming.");
        EXPECT_EQ (processor->getLatestVersion(), "1.0.22");
        EXPECT_EQ (processor->getConnectedListenerCount(), 0);

        // Start while the update is still required must leave the state at 3 instead of opening a
        // session.
        processor->startStreaming();
        EXPECT_EQ (processor->getStreamingState(), 3) << "Start is refused";

        // latest-version stays 1.0.22, so only update-required differs between the two
        // announcements.
        ASSERT_TRUE (service.announce ("latest-version = 1.0.22\nupdate-required = false\n"))
            << service.output();
        EXPECT_TRUE (loop.pumpUntil ([&] { return ! processor->isUpdateRequired(); }, 5000));
        processor->startStreaming();
        EXPECT_EQ (processor->getStreamingState(), 1) << processor->getStatusText();
        EXPECT_TRUE (loop.pumpUntil ([&] { return processor->getStreamingState() == 2; }, 45'000))
            << "the open page hears the new session; page console:\n"
            << browser.transcript();
        processor->stopStreaming (3, false);
    }

    // The processor is released and destroyed while the loop still exists. deliverPending then
    // runs whatever was posted during that shutdown.
    processor->releaseResources();
    processor.reset();
    loop.deliverPending();
}
