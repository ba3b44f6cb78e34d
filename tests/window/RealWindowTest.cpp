// The Standalone application in a real X window, used as a person uses it: on a virtual display (Xvfb) with
// JACK's dummy backend running its audio callback, against the listening service binary, everything inside
// the test's own network namespace. The test clicks in the window with xdotool, reads the copied link from
// the X clipboard, opens it in headless Chromium, and reads what the window shows from screenshots, compared
// with the same editor built and rendered inside the test. The screenshots are kept (idle, waiting for
// listeners, live, muted) under the build tree; their folder is printed.

#include "DesktopSession.h"
#include "EditorReference.h"
#include "ui/PluginEditor.h"

#include "HeadlessBrowser.h"
#include "ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

using namespace windowtest;
namespace svc = orvane::service::testing;
using testsupport::ChildProcess;

namespace
{
/** Generous limits: CI runs this beside other heavy tests on two cores under the sanitizers. */
constexpr auto startTimeout = 30s;
constexpr auto listenerTimeout = 60s;
constexpr auto stateTimeout = 10s;

const std::vector<juce::String> statusTexts{"Disconnected", "Waiting for listeners", "Live"};
const std::vector<juce::String> listenerTexts{"Listeners: 0 / 8", "Listeners: 1 / 8",
                                              "Listeners: 0 / 8  (1 connecting)"};
const std::vector<juce::String> startStopTexts{"Start Streaming", "Stop Streaming"};
const std::vector<juce::String> muteTexts{"Mute", "Muted"};
const std::vector<juce::String> copyTexts{"Copy", "Copied!"};

/** The listening service binary on a port of the system's choice, with the test certificate. */
class ListeningService
{
public:
    /** configLines: the configuration file's lines (the version the service announces, say), if any. */
    ListeningService (const std::filesystem::path& dataDir, const std::string& configLines)
        : dataFolder (dataDir)
    {
        const auto& certificates = svc::TestCertificates::get();
        std::vector<std::string> arguments{ORVANE_SERVICE_BINARY,
                                           "--address",
                                           "127.0.0.1",
                                           "--port",
                                           "0",
                                           "--cert",
                                           certificates.certFile.string(),
                                           "--key",
                                           certificates.keyFile.string(),
                                           "--data-dir",
                                           dataDir.string()};
        if (! configLines.empty())
        {
            std::filesystem::create_directories (dataDir);
            const auto config = dataDir / "service.conf";
            std::ofstream (config) << configLines;
            arguments.insert (arguments.end(), {"--config", config.string()});
        }
        process = std::make_unique<ChildProcess> (diesWithTheTest (arguments));
        port = svc::announcedPort (*process, startTimeout);
    }

    std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string (port); }

    /** The session's listener table as the plug-in reads it, proving the studio's key: the reply's status and
        its listeners. */
    svc::HttpReply table (const std::string& studioId, const std::string& studioKey) const
    {
        return svc::HttpsClient (baseUrl(), svc::TestCertificates::get().caFile, "127.0.0.1")
            .get ("/session/" + studioId, {"X-Studio-Key: " + studioKey});
    }

    int listeningCount (const std::string& studioId, const std::string& studioKey) const
    {
        const auto listeners = table (studioId, studioKey).json()["listeners"];
        int listening = 0;
        if (listeners.is_object())
            for (const auto& [id, row] : listeners.items())
                listening += row.value ("hasAnswer", false) && row.value ("listening", false);
        return listening;
    }

    std::string log() { return process->output(); }

    /** The diagnostic reports the service stored, one JSON object a line. */
    std::string storedReports() const { return testsupport::readFile (dataFolder / "diagnostics.jsonl"); }

private:
    std::filesystem::path dataFolder;
    std::unique_ptr<ChildProcess> process;
    int port = 0;
};

/** Makes the process's own JUCE GUI use the test's display. */
struct DisplayForThisProcess
{
    explicit DisplayForThisProcess (const VirtualDisplay& display)
    {
        ::setenv ("DISPLAY", display.name().c_str(), 1);
    }
    ~DisplayForThisProcess() { ::unsetenv ("DISPLAY"); }
};

bool waitUntil (const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    for (const auto deadline = std::chrono::steady_clock::now() + timeout;;)
    {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for (100ms);
    }
}
} // namespace

/** Everything one test needs, started in SetUp and stopped in TearDown (the members' destructors stop the
    rest when SetUp itself fails), also when an assertion ends the test early. */
class RealWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (svc::insideTestNetwork()) << "the window test runs only inside scripts/netns-run.sh";
        screenshots = std::filesystem::path (ORVANE_WINDOW_SCREENSHOTS) /
                      ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all (screenshots);
        std::filesystem::create_directories (screenshots);
        std::cout << "Screenshots of this test: " << screenshots.string() << std::endl;

        display = std::make_unique<VirtualDisplay>();
        displayForThisProcess = std::make_unique<DisplayForThisProcess> (*display);
        gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        reference = std::make_unique<EditorReference>();
        x = std::make_unique<XInput> (*display);

        jack = std::make_unique<JackServer>();
        service = std::make_unique<ListeningService> (folder.path() / "service-data", serviceConfig());
        app = std::make_unique<StandaloneApp> (StandaloneApp::Options{folder.path() / "app-home",
                                                                      service->baseUrl(),
                                                                      svc::TestCertificates::get().caFile},
                                               *display, *jack);

        const auto found = x->waitForWindow (StandaloneApp::windowTitle, startTimeout);
        ASSERT_TRUE (found) << "no window appeared\n" << app->transcript();
        window = *found;
        prepareReference();
        locateEditor();
    }

    /** The service's configuration file for this test; none by default. */
    virtual std::string serviceConfig() const { return {}; }

    /** Puts the reference window into the state the real one is expected to show when it is located. */
    virtual void prepareReference() {}

    void TearDown() override
    {
        // Reverse order of start, except that JACK stops while the app still runs: a server whose client was
        // killed hangs in its shutdown writing to the dead client. The reference editor and the GUI go before
        // the display they use.
        jack.reset();
        app.reset();
        service.reset();
        x.reset();
        reference.reset();
        gui.reset();
        displayForThisProcess.reset();
        display.reset();
    }

    /** Finds where the editor sits in the window: below the application's title bar and any notification
        bar the Standalone shows, which vary with JUCE's version and the input-mute setting. */
    void locateEditor()
    {
        std::optional<juce::Point<int>> origin;
        waitUntil (
            [&]
            {
                origin = reference->locateIn (picture ("locating.png"));
                return origin.has_value();
            },
            stateTimeout);
        ASSERT_TRUE (origin) << "the editor was not found in the window (see "
                             << (screenshots / "locating.png") << ")\n"
                             << app->transcript();
        editorOrigin = *origin;
        std::filesystem::remove (screenshots / "locating.png");
    }

    /** A fresh screenshot of the whole window, saved under the given name among the test's pictures. */
    juce::Image picture (const std::string& name)
    {
        const auto path = screenshots / name;
        if (! x->screenshot (window.id, path))
            return {};
        return loadPicture (path);
    }

    /** Clicks the centre of the editor's child with this component ID, in the real window. */
    void click (const juce::String& componentId)
    {
        const auto bounds = reference->boundsOf (componentId);
        if (bounds.isEmpty())
            throw std::runtime_error ("the editor has no child " + componentId.toStdString() + " to click");
        const auto centre = bounds.getCentre() + editorOrigin;
        std::cout << "Clicking " << componentId << " at " << window.x + centre.x << ", "
                  << window.y + centre.y << " (editor at " << editorOrigin.x << ", " << editorOrigin.y
                  << " in the window)" << std::endl;
        x->clickAt (window.x + centre.x, window.y + centre.y);
    }

    /** Whether the child comes to show the expected text, among the texts it can show, within the time. */
    ::testing::AssertionResult shows (const juce::String& componentId, const juce::String& expected,
                                      const std::vector<juce::String>& candidates,
                                      std::chrono::milliseconds timeout = stateTimeout)
    {
        ShownText shown;
        const bool seen = waitUntil (
            [&]
            {
                shown =
                    reference->textShownBy (componentId, picture ("current.png"), editorOrigin, candidates);
                return shown.text == expected;
            },
            timeout);
        auto result = seen ? ::testing::AssertionSuccess() : ::testing::AssertionFailure();
        return result << componentId << " shows \"" << shown.text << "\" (text match " << shown.match
                      << ", next best " << shown.runnerUp << "), expected \"" << expected << "\"; see "
                      << (screenshots / "current.png").string();
    }

    /** Keeps the window as it is now under a name of its own, and the plug-in window alone (what a host
        shows) as "editor-<name>". */
    void keepPicture (const std::string& name)
    {
        ASSERT_TRUE (x->screenshot (window.id, screenshots / name)) << name;
        const auto whole = loadPicture (screenshots / name);
        const auto editorPart =
            whole.getClippedImage (reference->editor().getLocalBounds() + editorOrigin).createCopy();
        const juce::File file ((screenshots / ("editor-" + name)).string());
        file.deleteFile();
        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.openedOk() && juce::PNGImageFormat().writeImageToStream (editorPart, out)) << name;
    }

    void requireChildren (std::initializer_list<const char*> componentIds)
    {
        for (const auto* id : componentIds)
            if (reference->child (id) == nullptr)
                throw std::runtime_error ("the editor has no child with component ID " + std::string (id) +
                                          " (every child carries its member name as its ID)");
    }

    svc::TempFolder folder;
    std::filesystem::path screenshots;
    std::unique_ptr<VirtualDisplay> display;
    std::unique_ptr<DisplayForThisProcess> displayForThisProcess;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
    std::unique_ptr<EditorReference> reference;
    std::unique_ptr<XInput> x;
    std::unique_ptr<JackServer> jack;
    std::unique_ptr<ListeningService> service;
    std::unique_ptr<StandaloneApp> app;
    XWindow window;
    juce::Point<int> editorOrigin;
};

TEST_F (RealWindow, OpensWithThePluginWindowAndStreamsFromTheAudioCallback)
{
    EXPECT_EQ (window.width - editorOrigin.x, reference->editor().getWidth() + editorOrigin.x)
        << "the editor sits centred between the window's side borders";
    keepPicture ("idle.png");

    // The engine encodes only during a session and logs every hundredth encoded 20 ms frame; the count grows
    // only while JACK's cycles reach processBlock.
    click ("startStopButton");
    ASSERT_TRUE (app->waitForLog ("Opus: 100 packets encoded", startTimeout))
        << app->transcript() << jack->output();
    const auto before = app->packetsEncoded();
    EXPECT_TRUE (waitUntil ([&] { return app->packetsEncoded() >= before + 200; }, 15s))
        << "the audio callback stopped after " << before << " packets\n"
        << app->transcript() << jack->output();
    click ("startStopButton");
}

TEST_F (RealWindow, StreamsToABrowserListenerAndStopsFromClicks)
{
    requireChildren (
        {"startStopButton", "statusLabel", "listenerCountLabel", "muteButton", "linkField", "copyButton"});

    EXPECT_TRUE (shows ("statusLabel", "Disconnected", statusTexts));
    EXPECT_TRUE (shows ("listenerCountLabel", "Listeners: 0 / 8", listenerTexts));
    EXPECT_TRUE (shows ("startStopButton", "Start Streaming", startStopTexts));
    keepPicture ("idle.png");

    // Start: a session at the service and the window waiting for listeners.
    const auto logBeforeStart = app->logLineCount();
    click ("startStopButton");
    ASSERT_TRUE (app->waitForLog ("PluginProcessor: onSessionCreated", startTimeout, logBeforeStart))
        << app->transcript() << service->log();
    EXPECT_TRUE (shows ("statusLabel", "Waiting for listeners", statusTexts));
    EXPECT_TRUE (shows ("startStopButton", "Stop Streaming", startStopTexts));
    keepPicture ("waiting-for-listeners.png");

    // Copy: the link reaches the X clipboard and the button confirms.
    click ("copyButton");
    std::optional<std::string> link;
    waitUntil (
        [&]
        {
            link = x->clipboardText();
            return link && ! link->empty();
        },
        stateTimeout);
    ASSERT_TRUE (link) << "nothing on the clipboard after Copy";
    const std::string linkPrefix = service->baseUrl() + "/listen/";
    ASSERT_EQ (link->rfind (linkPrefix, 0), 0u) << *link;
    const auto studioId = link->substr (linkPrefix.size());
    EXPECT_EQ (studioId.size(), 36u) << *link;
    EXPECT_TRUE (shows ("copyButton", "Copied!", copyTexts, 1500ms));
    // The app keeps its studio's key beside the studio id in its application-data folder.
    const auto studioKey = juce::String (testsupport::readFile (folder.path() / "app-home" / ".config" /
                                                                "OrvanePelko" / "studio_key.txt"))
                               .trim()
                               .toStdString();
    ASSERT_EQ (studioKey.size(), 64u);
    EXPECT_EQ (service->table (studioId, studioKey).status, 200) << service->log();

    // A listener opens the link: the window turns live and counts it.
    const auto logBeforeListener = app->logLineCount();
    const auto browser = svc::HeadlessBrowser::openLoggingPage (*link + "?debug",
                                                                {svc::HeadlessBrowser::Kind::Chromium,
                                                                 svc::TestCertificates::get().caFile,
                                                                 svc::TestCertificates::get().certFile},
                                                                20s);
    const bool connected = waitUntil (
        [&]
        {
            std::size_t at = 0;
            return app->waitForLog (" connected, reconnectBeepEnabled=", 0ms, logBeforeListener, &at) &&
                   service->listeningCount (studioId, studioKey) == 1;
        },
        listenerTimeout);
    ASSERT_TRUE (connected) << app->transcript() << "--- page ---\n"
                            << browser->transcript() << service->log();
    EXPECT_TRUE (shows ("statusLabel", "Live", statusTexts));
    EXPECT_TRUE (shows ("listenerCountLabel", "Listeners: 1 / 8", listenerTexts));
    keepPicture ("live.png");

    // Mute, and unmute again before stopping.
    click ("muteButton");
    EXPECT_TRUE (shows ("muteButton", "Muted", muteTexts));
    keepPicture ("muted.png");
    click ("muteButton");
    EXPECT_TRUE (shows ("muteButton", "Mute", muteTexts));

    // Stop: the window is idle again.
    const auto logBeforeStop = app->logLineCount();
    click ("startStopButton");
    EXPECT_TRUE (shows ("statusLabel", "Disconnected", statusTexts));
    EXPECT_TRUE (shows ("startStopButton", "Start Streaming", startStopTexts));
    // The session ends at the service in the background (reading the table now would open it again).
    EXPECT_TRUE (
        app->waitForLog ("httpDeleteSync " + service->baseUrl() + "/session/" + studioId + " status=200",
                         stateTimeout, logBeforeStop))
        << app->transcript() << service->log();
    EXPECT_TRUE (app->running()) << app->transcript();
}

TEST_F (RealWindow, SettingsAndADiagnosticReportFromClicks)
{
    requireChildren ({"settingsButton", "settingsPanel", "updatesTabButton", "diagnosticButton",
                      "diagnosticResultLabel", "closeButton"});

    click ("settingsButton");
    reference->child ("settingsPanel")->setVisible (true);
    EXPECT_TRUE (shows ("resetLinkButton", "Reset Link", {"Reset Link", "Reset"}));
    keepPicture ("settings.png");

    click ("updatesTabButton");
    if (auto* tab = dynamic_cast<juce::Button*> (reference->child ("updatesTabButton")); tab && tab->onClick)
        tab->onClick();
    EXPECT_TRUE (
        shows ("diagnosticButton", "Send Diagnostic Report", {"Send Diagnostic Report", "Reset Link"}));
    keepPicture ("settings-updates.png");

    // One real click sends the report; the service keeps it and its reference lands on the clipboard.
    click ("diagnosticButton");
    std::optional<std::string> reportReference;
    const bool stored = waitUntil (
        [&]
        {
            reportReference = x->clipboardText();
            return reportReference && reportReference->rfind ("R-", 0) == 0 &&
                   service->storedReports().find (*reportReference) != std::string::npos;
        },
        startTimeout);
    EXPECT_TRUE (stored) << "clipboard: " << reportReference.value_or ("(nothing)") << "\n"
                         << app->transcript() << service->log();
    const std::string sent = "Diagnostic sent - report code copied to clipboard";
    EXPECT_TRUE (shows ("diagnosticResultLabel", sent, {"Sending...", sent}));
    EXPECT_NE (service->storedReports().find ("\"pluginFormat\":\"Standalone\""), std::string::npos);
    keepPicture ("diagnostic-sent.png");

    click ("closeButton");
    reference->child ("settingsPanel")->setVisible (false);
    EXPECT_TRUE (shows ("startStopButton", "Start Streaming", startStopTexts));
}

/** The service requires a newer version from the start: the window's first version check covers it. */
class RealWindowWithRequiredUpdate : public RealWindow
{
protected:
    std::string serviceConfig() const override
    {
        return "latest-version = 1.0.22\nupdate-required = true\n"
               "update-message = This version is retired. Please install 1.0.22.\n";
    }

    void prepareReference() override
    {
        reference->audioProcessor().applyVersionAnswer (
            {true, "This version is retired. Please install 1.0.22.", {}, "1.0.22"});
        if (auto* editor = dynamic_cast<OrvanepelkoAudioProcessorEditor*> (&reference->editor()))
            editor->timerCallback();
    }
};

TEST_F (RealWindowWithRequiredUpdate, CoversTheWindowAndRefusesToStart)
{
    requireChildren ({"updateScreen", "titleLabel", "footerLabel"});
    EXPECT_TRUE (shows ("titleLabel", "Update required", {"Update required", "Live"}));
    keepPicture ("update-required.png");

    // The screen takes every click: one where Start lies underneath starts nothing.
    const auto logBefore = app->logLineCount();
    click ("startStopButton");
    std::this_thread::sleep_for (2s);
    std::size_t at = 0;
    EXPECT_FALSE (app->waitForLog ("startStreaming() called", 0ms, logBefore, &at)) << app->transcript();
    EXPECT_TRUE (app->running()) << app->transcript();
}
