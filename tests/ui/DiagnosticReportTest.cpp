/*
 * Tests diagnostic reports: the report code made from a time, the log tail, the JSON body, and the
 * settings panel's send button against scripted HTTPS servers and, when a service binary is
 * configured, the real service. The send fixture builds a processor for an HTTPS ScriptedServer
 * that it trusts only through the test CA file. Each send clicks the button and pumps the message
 * loop until the button is enabled again, which marks the end of a send. The clipboard is set to
 * "untouched" beforehand, so a test can tell whether the send wrote to it.
 */
#include "ui/DiagnosticReport.h"
#include "PanelTestSupport.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "ui/Palette.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

using namespace paneltest;

namespace
{
/** Sets TZ for the test's lifetime. */
class ScopedTimeZone
{
public:
    // Saves TZ before changing it; tzset makes localtime_r and the code under test use the new
    // zone at once.
    explicit ScopedTimeZone (const char* zone)
    {
        if (const char* old = std::getenv ("TZ"))
            previous = old;
        setenv ("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (previous)
            setenv ("TZ", previous->c_str(), 1);
        else
            unsetenv ("TZ");
        // tzset again after restoring TZ, so later tests see the original zone and not the cached
        // one.
        tzset();
    }

private:
    // Empty when TZ was unset, so the destructor unsets it instead of setting an empty zone.
    std::optional<std::string> previous;
};

// Writes the text as plain bytes with no byte-order mark, so line breaks stay exactly as given.
// Cases reuse one temporary file by rewriting it.
juce::File writeTempFile (const juce::TemporaryFile& file, const juce::String& text)
{
    file.getFile().replaceWithText (text, false, false, nullptr);
    return file.getFile();
}

juce::String numberedLines (int first, int last, const char* separator)
{
    juce::StringArray lines;
    for (int i = first; i <= last; ++i)
        lines.add ("line " + juce::String (i));
    return lines.joinIntoString (separator);
}
} // namespace

TEST (DiagnosticReportCode, HasTheUtcDateAndFourCharactersThatCannotBeMisread)
{
    const ScopedTimeZone farEast ("Pacific/Kiritimati"); // UTC+14: the local date is a day ahead at noon UTC
    const std::time_t noonUtc = 1797163200;              // 2026-12-13 12:00:00 UTC
    std::tm local{};
    localtime_r (&noonUtc, &local);
    // Proves the zone took effect: the UTC prefix checked below could otherwise pass only because
    // the local date happened to match.
    ASSERT_EQ (local.tm_mday, 14) << "the local date differs from the UTC date";

    // Over 3000 consecutive seconds, every code is the 14-character date prefix plus exactly four
    // characters from an alphabet that leaves out I, O, 0 and 1.
    for (std::time_t t = noonUtc; t < noonUtc + 3000; ++t)
    {
        const auto code = diagnosticreport::makeReportCode (t);
        ASSERT_EQ (code.length(), 18) << code;
        ASSERT_TRUE (code.startsWith ("DIAG-20261213-")) << code;
        for (auto c : code.substring (14))
            ASSERT_TRUE (juce::String ("ABCDEFGHJKLMNPQRSTUVWXYZ23456789").containsChar (c)) << code;
    }
}

TEST (DiagnosticReportCode, IsTheSameForTwoReportsInOneSecond)
{
    const std::time_t now = 1797163200;
    const auto first = diagnosticreport::makeReportCode (now);
    // Drawing from the shared generator between two calls must not change the code, so the code
    // depends on the time alone.
    std::rand(); // anything else drawing from the generator in between
    EXPECT_EQ (diagnosticreport::makeReportCode (now), first);
    juce::StringArray later;
    // Five later seconds must give more than one distinct code.
    for (int i = 1; i <= 5; ++i)
        later.addIfNotAlreadyThere (diagnosticreport::makeReportCode (now + i));
    EXPECT_GT (later.size(), 1) << "other seconds draw other characters";
}

TEST (DiagnosticReportLog, TakesTheLast200LinesOfTheLog)
{
    juce::TemporaryFile log;
    struct Case
    {
        const char* name;
        juce::String text;
        juce::String expected;
    };
    const Case cases[] = {
        {"150 lines without a final line break", numberedLines (1, 150, "\n"), numberedLines (1, 150, "\n")},
        {"250 lines each ending with a line break", numberedLines (1, 250, "\n") + "\n",
         numberedLines (52, 250, "\n") + "\n"},
        {"Windows and old Mac line breaks", "a\r\nb\rc\n\r\nd", "a\nb\nc\n\nd"},
        {"exactly 200 lines", numberedLines (1, 200, "\r\n"), numberedLines (1, 200, "\n")},
        {"empty log", "", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (diagnosticreport::readLogTail (writeTempFile (log, c.text)), c.expected);
    }

    // A missing path and a folder at that path both give the same placeholder text.
    log.getFile().deleteFile();
    EXPECT_EQ (diagnosticreport::readLogTail (log.getFile()), "(log file not found)");
    log.getFile().createDirectory();
    EXPECT_EQ (diagnosticreport::readLogTail (log.getFile()), "(log file not found)") << "a folder is no log";
    log.getFile().deleteRecursively();
}

TEST (DiagnosticReportBody, NumbersAndWordsAreWrittenPlainly)
{
    // The expected texts follow printf's %g: six significant digits, so 1234567 turns exponential
    // and 44100.5 keeps its fraction.
    const std::pair<double, const char*> numbers[] = {
        {48000.0, "48000"}, {44100.0, "44100"},   {96000.0, "96000"},        {22050.0, "22050"},
        {0.0, "0"},         {44100.5, "44100.5"}, {1234567.0, "1.23457e+06"}};
    for (const auto& [value, text] : numbers)
        EXPECT_EQ (diagnosticreport::formatGeneral (value), text);

    // States 0 to 3 have names; 4, -1 and any other value are "Unknown".
    const std::pair<int, const char*> words[] = {{0, "Disconnected"}, {1, "Connecting"}, {2, "Connected"},
                                                 {3, "Error"},        {4, "Unknown"},    {-1, "Unknown"}};
    for (const auto& [state, word] : words)
        EXPECT_EQ (diagnosticreport::connectionStateWord (state), word);
}

TEST (DiagnosticReportBody, IsOneLineWithItsMembersInOrder)
{
    MessageLoop loop;
    ProcessorFactory factory;
    auto processor = factory.make ("https://listen.example.invalid");
    juce::TemporaryFile log;
    // Quotes, a backslash and a CRLF in the log check that logTail is JSON-escaped and that its
    // line breaks are normalised.
    writeTempFile (log, "first \"quoted\" line\nsecond\\line\r\n");

    const std::time_t now = 1797163200;
    // Two rates show that sampleRate follows setRateAndBufferSizeDetails, written without a
    // fractional part.
    for (const auto& [rate, rateText] : {std::pair (48000.0, "48000"), std::pair (44100.0, "44100")})
    {
        processor->setRateAndBufferSizeDetails (rate, 512);
        const auto report = DiagnosticReport::gather (*processor, now, log.getFile());
        const auto quoted = [] (const juce::String& text)
        { return juce::JSON::toString (text).toStdString(); };
        // Pins the exact member order and bytes. Host-dependent members are computed with the same
        // JUCE calls and quoted by juce::JSON, so the test runs on any machine.
        const std::string expected =
            "{\"reportCode\":\"" + diagnosticreport::makeReportCode (now).toStdString() + "\"" +
            ",\"machineId\":\"5tud10-1d\"" +
            ",\"machineName\":" + quoted (juce::SystemStats::getDeviceDescription()) +
            ",\"os\":" + quoted (juce::SystemStats::getOperatingSystemName()) +
            ",\"pluginVersion\":\"" ORVANE_VERSION "\"" +
            ",\"dawName\":" + quoted (juce::PluginHostType().getHostDescription()) +
            ",\"pluginFormat\":\"Undefined\"" + ",\"translated\":-1" + ",\"sampleRate\":" + rateText +
            ",\"bufferSize\":512" + ",\"connectionState\":\"Disconnected\"" + ",\"connectedListeners\":0" +
            ",\"connected\":false" + ",\"lastError\":\"\"" +
            ",\"logTail\":\"first \\\"quoted\\\" line\\nsecond\\\\line\\n\"}";
        EXPECT_EQ (report.toJson(), expected);
    }

    // A default report with only its streaming fields set checks that state 2 reads "Connected"
    // and sets connected to true.
    DiagnosticReport live;
    live.streamingState = 2;
    live.connectedListeners = 3;
    live.lastError = "Live";
    const auto body = live.toJson();
    EXPECT_NE (body.find ("\"connectionState\":\"Connected\",\"connectedListeners\":3,\"connected\":true,"
                          "\"lastError\":\"Live\""),
               std::string::npos)
        << body;
}

namespace
{
struct DiagnosticSendFixture : ::testing::Test
{
    MessageLoop loop;
    std::unique_ptr<ScriptedServer> server = ScriptedServer::https();
    ProcessorFactory factory;
    std::unique_ptr<OrvanepelkoAudioProcessor> processor =
        factory.make (server->baseUrl(), TestCertificates::shared().caCert.getFullPathName());
    std::unique_ptr<SettingsPanel> panel;

    // Each call replaces the previous panel with a new one built from the current processor at a
    // fixed size.
    SettingsPanel& openPanel (SettingsPanel::Options options = {})
    {
        panel = std::make_unique<SettingsPanel> (
            *processor, [] {}, std::move (options));
        panel->setSize (500, 330);
        panel->setVisible (true);
        return *panel;
    }

    juce::Button& sendButton() { return child<juce::Button> (*panel, "diagnosticButton"); }
    juce::Label& resultLine() { return child<juce::Label> (*panel, "diagnosticResultLabel"); }

    /** Clicks the button and waits for the result line to show the outcome. */
    void sendAndWait()
    {
        click (loop, sendButton());
        // The button coming back enabled marks the end of the send; the wait gives up after 20000
        // ms.
        ASSERT_TRUE (loop.pumpUntil ([this] { return sendButton().isEnabled(); }, 20000));
    }

    // The failure line names the diagnostic log's full path and the support address.
    static juce::String failureText()
    {
        return "Failed - email " + diagnosticlog::logFile().getFullPathName() + " to " +
               OrvanepelkoAudioProcessor::supportEmailAddress();
    }
};
using DiagnosticSend = DiagnosticSendFixture;
} // namespace

TEST_F (DiagnosticSend, ReplyDecidesTheClipboardAndTheResultLine)
{
    // A sentinel compared by pointer below: a case holding it expects the report code that the
    // request itself carried.
    constexpr const char* reportCode = "<report code>";
    struct Case
    {
        const char* name;
        Reply reply;
        bool success;
        const char* clipboard;
    };
    // A reference, whether text or number, is copied; an object without one copies the report
    // code; a 500 status still counts as success when the body is an object; bodies that are not
    // objects fail.
    const Case cases[] = {
        {"text reference", Reply (200, R"({"reference":"R-1"})"), true, "R-1"},
        {"numeric reference", Reply (200, R"({"reference":42})"), true, "42"},
        {"object without reference", Reply (200, "{}"), true, reportCode},
        {"error status with an object", Reply (500, R"({"reference":"R-5"})"), true, "R-5"},
        {"empty array", Reply (200, "[]"), false, nullptr},
        {"HTML page", Reply (200, "<html><body>Bad gateway</body></html>"), false, nullptr},
        {"empty body", Reply (200, ""), false, nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        server->route ("POST", "/support/diagnostic", std::vector<Reply>{c.reply});
        openPanel();
        juce::SystemClipboard::copyTextToClipboard ("untouched");
        // Counting requests before the send lets each case check that exactly one more arrived.
        const auto before = server->requestsTo ("POST", "/support/diagnostic").size();

        sendAndWait();
        const auto requests = server->requestsTo ("POST", "/support/diagnostic");
        ASSERT_EQ (requests.size(), before + 1);
        const auto& request = requests.back();
        EXPECT_EQ (request.header ("Content-Type"), "application/json");
        // The diagnostic request carries no session token.
        EXPECT_EQ (request.headerCount ("X-Session-Token"), 0);
        const auto sent = juce::JSON::parse (juce::String (request.body));
        const auto code = sent.getProperty ("reportCode", {}).toString();
        EXPECT_TRUE (code.startsWith ("DIAG-")) << request.body;

        if (c.success)
        {
            EXPECT_EQ (juce::SystemClipboard::getTextFromClipboard(),
                       c.clipboard == reportCode ? code : juce::String (c.clipboard));
            EXPECT_EQ (resultLine().getText(), "Diagnostic sent - report code copied to clipboard");
            EXPECT_EQ (resultLine().findColour (juce::Label::textColourId), Palette::accentGreen);
        }
        else
        {
            EXPECT_EQ (juce::SystemClipboard::getTextFromClipboard(), "untouched");
            EXPECT_EQ (resultLine().getText(), failureText());
            EXPECT_EQ (resultLine().findColour (juce::Label::textColourId), Palette::alertRed);
        }
    }
}

TEST_F (DiagnosticSend, NoConnectionAndAnUntrustedServerFail)
{
    ProcessorFactory otherFactory;
    ScriptedServer plainServer;
    plainServer.route ("POST", "/support/diagnostic",
                       std::vector<Reply>{Reply (200, R"({"reference":"R-1"})")});
    const auto caFile = TestCertificates::shared().caCert.getFullPathName();
    // Three ways to fail: a closed port, the HTTPS server without the CA file, and a plain server
    // even with it.
    const std::pair<std::string, juce::String> cases[] = {
        {"https://127.0.0.1:" + std::to_string (closedLoopbackPort()), caFile},
        {server->baseUrl(), {}},         // the test authority is not in the system's store
        {plainServer.baseUrl(), caFile}, // the report never goes out unencrypted
    };
    for (const auto& [url, caFile] : cases)
    {
        SCOPED_TRACE (url);
        server->route ("POST", "/support/diagnostic",
                       std::vector<Reply>{Reply (200, R"({"reference":"R-1"})")});
        // The panel was built from *processor, so it is destroyed before the processor is
        // replaced.
        panel.reset();
        processor = otherFactory.make (url, caFile);
        openPanel();
        juce::SystemClipboard::copyTextToClipboard ("untouched");
        sendAndWait();
        EXPECT_EQ (resultLine().getText(), failureText());
        EXPECT_EQ (juce::SystemClipboard::getTextFromClipboard(), "untouched");
    }
    // None of the cases delivers a request: the untrusted case fails before any POST, and the
    // plain server sees nothing at all.
    EXPECT_TRUE (server->requestsTo ("POST", "/support/diagnostic").empty());
    EXPECT_TRUE (plainServer.requests().empty());
}

TEST_F (DiagnosticSend, TheButtonIsDrawnDimmedWhileSending)
{
    // The reply is delayed 800 ms so the sending state can be seen before it ends.
    server->route ("POST", "/support/diagnostic",
                   std::vector<Reply>{Reply (200, R"({"reference":"R-1"})").after (800)});
    openPanel();
    click (loop, child<juce::Button> (*panel, "updatesTabButton"));
    const auto b = sendButton().getBounds();
    // Samples the button's left edge at its vertical centre, where the outline is drawn, and
    // compares colours within a tolerance of 8.
    const auto outline = [&] { return pixelAt (*panel, b.getX(), b.getCentreY()); };
    EXPECT_TRUE (near (outline(), Palette::inactive, 8)) << outline().toDisplayString (true);

    click (loop, sendButton());
    // Right after the click, before the reply, the line reads "Sending..." in secondary text and
    // the outline is dimmed.
    EXPECT_EQ (resultLine().getText(), "Sending...");
    EXPECT_EQ (resultLine().findColour (juce::Label::textColourId), Palette::secondaryText);
    EXPECT_TRUE (near (outline(), Palette::dimOutline, 8)) << outline().toDisplayString (true);

    ASSERT_TRUE (loop.pumpUntil ([this] { return sendButton().isEnabled(); }, 20000));
    EXPECT_TRUE (near (outline(), Palette::inactive, 8)) << outline().toDisplayString (true);
}

TEST_F (DiagnosticSend, ClosingThePanelDuringASendWaitsForItAndChangesNothingAfterwards)
{
    std::atomic<bool> answered{false};
    server->route ("POST", "/support/diagnostic",
                   [&answered] (const RecordedRequest&)
                   {
                       // The handler takes 500 ms and only then sets answered, so answered being
                       // true shows the reply was waited for.
                       std::this_thread::sleep_for (std::chrono::milliseconds (500));
                       answered = true;
                       return Reply (200, R"({"reference":"R-late"})");
                   });
    openPanel();
    juce::SystemClipboard::copyTextToClipboard ("untouched");
    click (loop, sendButton());
    // Waiting until the server holds the request makes sure the panel is closed in the middle of
    // the send.
    ASSERT_TRUE (server->waitForCount ("POST", "/support/diagnostic", 1));

    panel.reset();
    EXPECT_TRUE (answered) << "the destructor waited for the worker, which waited for the reply";
    // Pumping lets any result already posted to the message loop arrive; the clipboard must stay
    // as it was.
    loop.pumpFor (200); // the worker's result arrives for a panel that is gone
    EXPECT_EQ (juce::SystemClipboard::getTextFromClipboard(), "untouched");
}

TEST_F (DiagnosticSend, AWorkerThatCannotStartGivesTheFailureTextAndTheButtonBack)
{
    SettingsPanel::Options options;
    // Thread creation that fails must be handled at once: the button comes back enabled, the
    // failure text shows, and no request goes out.
    options.startWorker = [] (std::function<void()>) -> std::thread
    { throw std::system_error (std::make_error_code (std::errc::resource_unavailable_try_again)); };
    openPanel (options);
    click (loop, sendButton());
    EXPECT_TRUE (sendButton().isEnabled());
    EXPECT_EQ (resultLine().getText(), failureText());
    EXPECT_TRUE (server->requests().empty());
}

TEST_F (DiagnosticSend, ASecondSendAfterTheFirstStartsOverAndWorks)
{
    // Replies are served in order: "[]" fails the first send and the reference succeeds on the
    // second, so a failed send does not block the next one.
    server->route ("POST", "/support/diagnostic",
                   std::vector<Reply>{Reply (200, "[]"), Reply (200, R"({"reference":"R-2"})")});
    openPanel();
    sendAndWait();
    EXPECT_EQ (resultLine().getText(), failureText());
    sendAndWait();
    EXPECT_EQ (resultLine().getText(), "Diagnostic sent - report code copied to clipboard");
    EXPECT_EQ (juce::SystemClipboard::getTextFromClipboard(), "R-2");
}

#ifdef ORVANE_SERVICE_BINARY
TEST (DiagnosticSendToService, TheServiceStoresTheReportUnderTheReferenceOnTheClipboard)
{
    using namespace std::chrono_literals;
    MessageLoop loop;
    const auto& certificates = TestCertificates::shared();
    juce::TemporaryFile data;
    const int port = testsupport::freeLoopbackPort();
    // Runs the service on a free loopback port with the test server certificate and a temporary
    // data folder; its output appears in failure messages.
    testsupport::ChildProcess service ({ORVANE_SERVICE_BINARY, "--port", std::to_string (port), "--cert",
                                        certificates.serverCert.getFullPathName().toStdString(), "--key",
                                        certificates.serverKey.getFullPathName().toStdString(), "--data-dir",
                                        data.getFile().getFullPathName().toStdString()});
    ASSERT_TRUE (service.waitForLine ("listening on", 10s)) << service.output();

    ProcessorFactory factory;
    auto processor =
        factory.make ("https://127.0.0.1:" + std::to_string (port), certificates.caCert.getFullPathName());
    SettingsPanel panel (*processor, [] {});
    auto& button = child<juce::Button> (panel, "diagnosticButton");
    click (loop, button);
    ASSERT_TRUE (loop.pumpUntil ([&] { return button.isEnabled(); }, 20000));
    ASSERT_EQ (child<juce::Label> (panel, "diagnosticResultLabel").getText(),
               "Diagnostic sent - report code copied to clipboard")
        << service.output();

    const auto reference = juce::SystemClipboard::getTextFromClipboard();
    // The first 11 characters must be "R-", eight decimal digits and "-".
    EXPECT_TRUE (testsupport::matchesShape (reference.substring (0, 11), "R-99999999-")) << reference;
    juce::StringArray stored;
    // diagnostics.jsonl holds one JSON entry per line; after empty lines are removed, exactly one
    // must remain.
    stored.addLines (data.getFile().getChildFile ("diagnostics.jsonl").loadFileAsString());
    stored.removeEmptyStrings();
    ASSERT_EQ (stored.size(), 1);
    const auto entry = juce::JSON::parse (stored[0]);
    EXPECT_EQ (entry.getProperty ("reference", {}).toString(), reference);
    const auto report = entry.getProperty ("report", {});
    EXPECT_EQ (report.getProperty ("machineId", {}).toString(), studio);
    EXPECT_EQ (report.getProperty ("pluginVersion", {}).toString(), ORVANE_VERSION);
    EXPECT_TRUE (report.getProperty ("reportCode", {}).toString().startsWith ("DIAG-"));
    EXPECT_TRUE (report.getProperty ("logTail", {}).toString().contains ("Orvane PELKO"))
        << "the log's header line";
    data.getFile().deleteRecursively();
}
#endif
