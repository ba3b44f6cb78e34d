/*
 * Tests the update check. First come pure helpers for comparing versions, reading fields from a
 * reply by text search, and choosing which download address may be opened. Then a VersionCheck
 * worker polls a scripted HTTPS server's /version, once after a first wait and again after each
 * later wait. Waits are counted in slices through an injected waitOneSlice. Only a newer version
 * is handed to the callback, and a shared atomic flag ends the worker. Last, a processor-level
 * fixture shows that a required update stops streaming and refuses restarts until a later answer
 * lifts it.
 */
#include "core/VersionCheck.h"
#include "core/PluginProcessor.h"
#include "harness/Curl.h"
#include "harness/MessageLoop.h"
#include "harness/ScriptedServer.h"
#include "harness/TestCertificates.h"
#include "support/ProcessorFolder.h"
#include "support/ThreadWakeUps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <unistd.h>

namespace
{
using namespace std::chrono_literals;

// The test CA, so the client trusts the scripted HTTPS server's certificate.
juce::String caFile()
{
    return TestCertificates::shared().caCert.getFullPathName();
}

// Polls the condition every millisecond. It returns false once the timeout has passed, so a
// failing test fails its assertion instead of hanging.
bool eventually (const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (1ms);
    }
    return true;
}

/** A version check against a scripted server whose waits are counted slices of no real time. */
struct CheckRun
{
    // Each wait slice only bumps a counter, so the worker runs through its waits with no real
    // delay. firstSlices and laterSlices set how many slices come before the first request and
    // before each later one. Without trustTheTestCa no CA file is set, and the server's
    // certificate is untrusted.
    explicit CheckRun (const std::string& baseUrl, int firstSlices = 3, int laterSlices = 5,
                       bool trustTheTestCa = true)
    {
        initialiseCurlOnce();
        VersionCheck::Options options;
        options.waitOneSlice = [this] { ++slices; };
        options.firstWaitSlices = firstSlices;
        options.laterWaitSlices = laterSlices;
        if (trustTheTestCa)
            options.transport.caFile = caFile();
        // Answers are stored under the mutex because received() reads them from the test thread.
        check = std::make_unique<VersionCheck> (juce::String (baseUrl), options, shuttingDown,
                                                [this] (const VersionAnswer& answer)
                                                {
                                                    const std::scoped_lock lock (mutex);
                                                    answers.push_back (answer);
                                                });
    }

    // Raising the flag before destroying the check lets the worker leave its wait or request. The
    // flag is a member the check refers to.
    ~CheckRun()
    {
        shuttingDown = true;
        check.reset();
    }

    // Returns a copy taken under the lock, so callers can look at it without holding the mutex.
    std::vector<VersionAnswer> received() const
    {
        const std::scoped_lock lock (mutex);
        return answers;
    }

    std::atomic<bool> shuttingDown{false};
    std::atomic<int> slices{0};
    mutable std::mutex mutex;
    std::vector<VersionAnswer> answers;
    std::unique_ptr<VersionCheck> check;
};

// A reply naming the same version the build is compared against, so no answer is handed over.
constexpr const char* upToDate =
    R"({"latestVersion":"1.0.21","required":false,"message":"","downloadUrl":""})";
} // namespace

//==============================================================================
TEST (VersionCheck, ComparesVersionsPartByPartThenBySuffix)
{
    struct Case
    {
        const char* candidate;
        const char* current;
        bool newer;
    };
    // As the cases show, one leading v or V and surrounding spaces are ignored, while "vv" is not.
    // Parts are compared as numbers, with missing parts counting as 0 and a huge part still
    // counting as large. A part without leading digits counts as 0, and only leading digits of a
    // part count. A '-' suffix makes a version newer than the bare one. Suffixes compare by
    // character code, so "B" is not after "a".
    const Case cases[] = {
        {"1.0.22", "1.0.21", true},
        {"1.1", "1.0.21", true},
        {"v1.0.21", "1.0.21", false},
        {"V1.0.22", "1.0.21", true},
        {"  1.0.22 ", "1.0.21", true},
        {"1.0.21.0", "1.0.21", false},
        {"1.0.21.1", "1.0.21", true},
        {"1.0.20", "1.0.21", false},
        {"1.0.21", "1.0.21", false},
        {"1.0.21-1", "1.0.21", true},
        {"1.0.21", "1.0.21-1", false},
        {"1.0.21-beta", "1.0.21-alpha", true},
        {"1.0.21-alpha", "1.0.21-beta", false},
        {"1.0.21-b", "1.0.21-b", false},
        {"1.0.21-B", "1.0.21-a", false},
        {"2", "1.0.21", true},
        {"0.9.99", "1.0.21", false},
        {"1.0.22abc", "1.0.21", true},
        {"1.x.30", "1.0.21", true},
        {"1.0.x", "1.0.21", false},
        {"", "1.0.21", false},
        {"garbage", "1.0.21", false},
        {"1..22", "1.0.21", true},
        {"1.0.99999999999999999999999", "1.0.21", true},
        {"vv1.0.22", "1.0.21", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ (isNewerVersion (c.candidate, c.current), c.newer)
            << "\"" << c.candidate << "\" against \"" << c.current << "\"";
}

TEST (VersionCheck, ReadsTheReplyByPlainTextSearch)
{
    struct Case
    {
        const char* reply;
        const char* latest;
        bool required;
        const char* message;
    };
    const Case cases[] = {
        {R"({"latestVersion":"1.0.22","required":true,"message":"Hi"})", "1.0.22", true, "Hi"},
        {R"({"latestVersion": "1.0.22","required":true})", "", true, ""},
        {R"({"latestVersion":"1.0.22","required": true})", "1.0.22", true, ""},
        {R"({"latestVersion":"1.0.22","required":    true})", "1.0.22", true, ""},
        {R"({"latestVersion":"1.0.22","required" : true})", "1.0.22", false, ""},
        {R"({"latestVersion":"1.0.22","required":"true"})", "1.0.22", false, ""},
        {R"({"latestVersion":"1.0.22","required":tru})", "1.0.22", false, ""},
        {R"({"latestVersion":"1.0.22","required":false})", "1.0.22", false, ""},
        {R"({"latestVersion":"1.0.22","required":	true})", "1.0.22", false, ""},
        {R"({"latestVersion":"1.0.22)", "", false, ""},
        {R"({"latestVersion":"1.0.22","message":"say \"hi\""})", "1.0.22", false, "say \\"},
        {R"({"message":"caf\u00e9 ok","latestVersion":"2"})", "2", false, "caf\\u00e9 ok"},
        {"{\"message\":\"caf\xc3\xa9\",\"latestVersion\":\"2\"}", "2", false, "caf\xc3\xa9"},
        {R"({})", "", false, ""},
        {"<html><body>502 Bad Gateway</body></html>", "", false, ""},
        {"", "", false, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.reply);
        EXPECT_EQ (readReplyText (c.reply, "latestVersion"), juce::String (c.latest));
        EXPECT_EQ (readReplyFlag (c.reply, "required"), c.required);
        EXPECT_EQ (readReplyText (c.reply, "message"), juce::String::fromUTF8 (c.message));
    }
}

// A download address is opened only when it lies under the site or the service base, meaning the
// base followed by a slash. The scheme must be lowercase https, and shell or space characters are
// refused. Anything else opens the product page, the site plus "/pelko". A longer port, a userinfo
// '@' or a look-alike host fails the test for a slash just after the base.
TEST (VersionCheck, OpensOnlyDownloadAddressesUnderTheSiteOrTheService)
{
    const juce::String site = "https://orvane.example", service = "https://listen.example:8443";
    const juce::String productPage = "https://orvane.example/pelko";
    struct Case
    {
        const char* downloadUrl;
        juce::String opened;
    };
    const Case cases[] = {
        {"https://orvane.example/downloads/pelko-1.0.22.exe",
         "https://orvane.example/downloads/pelko-1.0.22.exe"},
        {"https://listen.example:8443/pelko", "https://listen.example:8443/pelko"},
        {"https://listen.example:8443/files/a?x=1&y=2", "https://listen.example:8443/files/a?x=1&y=2"},
        {"", productPage},
        {"https://elsewhere.example/pelko.exe", productPage},
        {"https://orvane.example.evil/pelko.exe", productPage},
        {"https://orvane.example", productPage},
        {"https://orvane.example@evil.example/", productPage},
        {"https://listen.example:84430/x", productPage},
        {"HTTPS://orvane.example/x", productPage},
        {"http://orvane.example/x", productPage},
        {"https://orvane.example/$(touch pwned)", productPage},
        {"https://orvane.example/a\"; touch pwned; \"", productPage},
        {"https://orvane.example/`id`", productPage},
        {"https://orvane.example/a b", productPage},
        {"https://orvane.example/a\\b", productPage},
    };
    for (const auto& c : cases)
        EXPECT_EQ (chooseDownloadPage (c.downloadUrl, site, service), c.opened) << c.downloadUrl;

    EXPECT_EQ (chooseDownloadPage ("https://orvane.example/x", "https://orvane.example/", service),
               "https://orvane.example/x")
        << "a base written with a final slash";
    // With empty bases no address qualifies, and the page falls back to "/pelko" alone.
    EXPECT_EQ (chooseDownloadPage ("/x", "", ""), "/pelko") << "no base never trusts an address";
}

//==============================================================================
TEST (VersionCheck, AsksFirstAfterTheShortWaitThenAfterEachLongWait)
{
    // Declared before the server, whose handler uses them until the server is gone.
    std::atomic<bool> shuttingDown{false};
    // slices counts wait slices; answers counts callbacks, which must stay at zero.
    std::atomic<int> slices{0}, answers{0};
    std::mutex mutex;
    std::vector<int> slicesAtRequest;
    const auto requestsSeen = [&]
    {
        const std::scoped_lock lock (mutex);
        return slicesAtRequest.size();
    };

    auto server = ScriptedServer::https();
    // Each request records how many slices had passed when it arrived.
    server->route ("GET", "/version",
                   [&] (const RecordedRequest&)
                   {
                       const std::scoped_lock lock (mutex);
                       slicesAtRequest.push_back (slices.load());
                       return Reply (200, upToDate);
                   });
    initialiseCurlOnce();
    VersionCheck::Options options;
    options.waitOneSlice = [&] { ++slices; };
    options.firstWaitSlices = 3;
    options.laterWaitSlices = 5;
    options.transport.caFile = caFile();
    VersionCheck check (juce::String (server->baseUrl()), options, shuttingDown,
                        [&] (const VersionAnswer&) { ++answers; });

    // Shutdown is raised only after three requests, so the three recorded slice counts can be
    // compared.
    ASSERT_TRUE (eventually ([&] { return requestsSeen() >= 3; }));
    shuttingDown = true;
    check.join();
    const std::scoped_lock lock (mutex);
    // Three slices before the first request, then five more before each later one: 3, 3+5 = 8, 8+5
    // = 13.
    EXPECT_EQ (std::vector<int> (slicesAtRequest.begin(), slicesAtRequest.begin() + 3),
               (std::vector<int>{3, 8, 13}));
    EXPECT_EQ (answers.load(), 0) << "the same version is no news";
}

// The defaults work out to 30 slices of 100 ms for the first wait and 18000 slices for each later
// wait.
TEST (VersionCheck, DefaultWaitsAreAboutThreeSecondsThenHalfAnHour)
{
    const VersionCheck::Options defaults;
    EXPECT_EQ (defaults.sliceDuration, 100ms);
    EXPECT_EQ (defaults.firstWaitSlices * defaults.sliceDuration, 3s);
    EXPECT_EQ (defaults.laterWaitSlices * defaults.sliceDuration, 30min);
    EXPECT_EQ (defaults.requestTimeout, 10s);
}

// With no first wait and one-slice later waits, at least two answers prove the check keeps asking
// after handing over a newer version. The space after "required": is accepted by readReplyFlag.
TEST (VersionCheck, HandsOverANewerVersionAndKeepsChecking)
{
    auto server = ScriptedServer::https();
    server->route ("GET", "/version",
                   {Reply (200, R"({"latestVersion":"1.0.22","required": true,"message":"Please update",)"
                                R"("downloadUrl":"https://orvane.example/get"})")});
    CheckRun run (server->baseUrl(), 0, 1);

    ASSERT_TRUE (eventually ([&] { return run.received().size() >= 2; }));
    const auto answer = run.received().front();
    EXPECT_TRUE (answer.required);
    EXPECT_EQ (answer.latestVersion, "1.0.22");
    EXPECT_EQ (answer.message, "Please update");
    EXPECT_EQ (answer.downloadUrl, "https://orvane.example/get");
    EXPECT_FALSE (run.check->hasEnded());
}

// Each case ends the check by itself, with the shutdown flag never raised. At most one request
// reaches the server, because an ended check does not retry. A space before the version's quote
// makes the version read as empty, which also ends it.
TEST (VersionCheck, EndsForGoodWhenARequestFailsOrTheReplyNamesNoVersion)
{
    struct Case
    {
        const char* name;
        Reply reply;
        bool trustTheServer = true;
        bool plainHttp = false;
    };
    const Case cases[] = {
        {"no latestVersion", Reply (200, R"({"required":true})")},
        {"space before the version's quote", Reply (200, R"({"latestVersion": "1.0.22","required":true})")},
        {"error page", Reply (502, "<html><body>Bad Gateway</body></html>")},
        {"404 with JSON", Reply (404, R"({"error":"not_found"})")},
        {"connection dropped mid-reply", Reply::dropped()},
        {"untrusted certificate", Reply (200, upToDate), false},
        {"plain http", Reply (200, upToDate), true, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto server = c.plainHttp ? std::make_unique<ScriptedServer>() : ScriptedServer::https();
        server->route ("GET", "/version", {c.reply});
        CheckRun run (server->baseUrl(), 0, 1, c.trustTheServer);

        ASSERT_TRUE (eventually ([&] { return run.check->hasEnded(); }));
        EXPECT_FALSE (run.shuttingDown.load());
        EXPECT_LE (server->requestsTo ("GET", "/version").size(), 1u);
        EXPECT_TRUE (run.received().empty());
    }

    // A loopback port with nothing listening, so the connection is refused.
    CheckRun refused ("https://127.0.0.1:" + std::to_string (closedLoopbackPort()), 0, 1);
    EXPECT_TRUE (eventually ([&] { return refused.check->hasEnded(); })) << "a refused connection";
}

// The reply is held back 8000 ms, so the join has to abort the request in flight. 2500 ms is far
// under both that delay and the 10 s request timeout.
TEST (VersionCheck, ShutdownAbortsASlowRequestAtOnce)
{
    auto server = ScriptedServer::https();
    server->route ("GET", "/version", {Reply (200, upToDate).after (8000)});
    CheckRun run (server->baseUrl(), 0, 1);
    ASSERT_TRUE (server->waitForCount ("GET", "/version", 1));

    const auto started = std::chrono::steady_clock::now();
    run.shuttingDown = true;
    run.check->join();
    EXPECT_LT (std::chrono::steady_clock::now() - started, 2500ms);
    EXPECT_TRUE (run.check->hasEnded());
}

// Real default slices: 50 ms in, the worker is still in its first wait of 30 slices. Shutdown must
// be noticed within about one 100 ms slice.
TEST (VersionCheck, ShutdownEndsTheWaitWithinOneSlice)
{
    std::atomic<bool> shuttingDown{false};
    VersionCheck::Options options; // the real 100 ms slices and half-hour wait
    VersionCheck check ("https://127.0.0.1:" + juce::String (closedLoopbackPort()), options, shuttingDown,
                        nullptr);
    std::this_thread::sleep_for (50ms);

    const auto started = std::chrono::steady_clock::now();
    shuttingDown = true;
    check.join();
    EXPECT_LT (std::chrono::steady_clock::now() - started, 500ms);
}

// Waits until the worker thread has woken at least once, for up to 500 ms, then lets it settle.
// Over the next 600 ms, six default slices, it may wake at most once. A wait made of separate 100
// ms sleeps would fail this.
TEST (VersionCheck, SleepsThroughTheWaitBetweenChecks)
{
    std::atomic<bool> shuttingDown{false};
    VersionCheck check ("https://127.0.0.1:" + juce::String (closedLoopbackPort()), {}, shuttingDown,
                        nullptr);
    for (int i = 0; i < 500 && testsupport::wakeUpsOfThreadsNamed ("Version check") == 0; ++i)
        std::this_thread::sleep_for (1ms);
    std::this_thread::sleep_for (20ms);

    const auto before = testsupport::wakeUpsOfThreadsNamed ("Version check");
    std::this_thread::sleep_for (600ms);
    EXPECT_LE (testsupport::wakeUpsOfThreadsNamed ("Version check") - before, 1)
        << "an idle plug-in's worker wakes once per check, not once per slice";

    shuttingDown = true;
    check.join();
}

//==============================================================================
namespace
{
// Written into studio_id.txt, so the processor's session paths match the routes the server
// scripts.
constexpr const char* studio = "5tud10-1d";

// MessageLoop lets tests deliver messages that the processor posts. The server answers every
// session route that starting and stopping a stream uses.
struct ProcessorVersionCheck : ::testing::Test
{
    MessageLoop loop;
    std::unique_ptr<ScriptedServer> server = ScriptedServer::https();
    juce::TemporaryFile folder;

    void SetUp() override
    {
        folder.getFile().createDirectory();
        folder.getFile().getChildFile ("studio_id.txt").replaceWithText (studio);
        server->route ("POST", "/session/control-token", {Reply (200, R"({"token": "tok-1"})")});
        server->route ("POST", "/session/update", {Reply (200, "{}")});
        server->route ("GET", std::string ("/session/") + studio, {Reply (200, R"({"listeners": {}})")});
        server->route ("DELETE", std::string ("/session/") + studio, {Reply (200, "{}")});
    }

    void TearDown() override
    {
        // The server's connection threads end first: a reply still being written closes its socket on its
        // own thread, and the folder's files must not be opened under a descriptor number closed unseen.
        server.reset();
        folder.getFile().deleteRecursively();
    }

    // No encoding thread. The first check comes at once, and later ones follow every laterSlices
    // slices of 1 ms. Both HTTPS clients trust the test CA, and the processor's files, including
    // studio_id.txt, live in the fixture's folder.
    std::unique_ptr<OrvanepelkoAudioProcessor> makeProcessor (int laterSlices = 1)
    {
        OrvanepelkoAudioProcessor::Options options;
        options.engine.startEncodingThread = false;
        options.serviceUrl = server->baseUrl();
        options.signalling.transport.caFile = caFile();
        options.webrtc.stunHost = "127.0.0.1";
        options.versionCheck.firstWaitSlices = 0;
        options.versionCheck.laterWaitSlices = laterSlices;
        options.versionCheck.sliceDuration = 1ms;
        options.versionCheck.transport.caFile = caFile();

        testsupport::keepProcessorFilesIn (options, folder.getFile());
        return std::make_unique<OrvanepelkoAudioProcessor> (options);
    }

    // Routing /version again changes what the next poll sees, which is how tests switch between a
    // required and an optional update.
    void serveVersion (bool required)
    {
        server->route (
            "GET", "/version",
            {Reply (200, std::string (R"({"latestVersion":"1.0.22","required":)") +
                             (required ? "true" : "false") + R"(,"message":"","downloadUrl":""})")});
    }
};
} // namespace

// A required update stops a running stream: state 0, the status text, no active WebRTC and the
// session deleted on the server. While the update is required, starting gives state 3. A later
// non-required answer lifts the block but keeps the version known, and streaming starts again.
TEST_F (ProcessorVersionCheck, ARequiredUpdateStopsTheStreamAndALaterAnswerLiftsIt)
{
    server->route ("GET", "/version", {Reply (200, upToDate)});
    auto processor = makeProcessor();
    processor->startStreaming();
    ASSERT_EQ (processor->getStreamingState(), 1);

    serveVersion (true);
    ASSERT_TRUE (loop.pumpUntil ([&] { return processor->isUpdateRequired(); }));
    EXPECT_EQ (processor->getStreamingState(), 0);
    EXPECT_EQ (processor->getStatusText(), "Update required to keep streaming.");
    EXPECT_TRUE (processor->isVersionInfoReceived());
    EXPECT_EQ (processor->getLatestVersion(), "1.0.22");
    EXPECT_FALSE (processor->getWebRTCManager().active.load());
    // Deleting the session on the server is waited for, not assumed to have happened already.
    ASSERT_TRUE (server->waitForCount ("DELETE", std::string ("/session/") + studio, 1));

    processor->startStreaming();
    EXPECT_EQ (processor->getStreamingState(), 3) << "refused while the update is required";

    serveVersion (false);
    ASSERT_TRUE (loop.pumpUntil ([&] { return ! processor->isUpdateRequired(); }));
    EXPECT_TRUE (processor->isVersionInfoReceived()) << "a newer version stays known";
    processor->startStreaming();
    EXPECT_EQ (processor->getStreamingState(), 1);
    processor->stopStreaming (3, false);
}

// Destroying the processor must abort a check stuck on an 8 s reply well within 2500 ms.
TEST_F (ProcessorVersionCheck, DestroyingTheProcessorAbortsASlowCheckAtOnce)
{
    server->route ("GET", "/version", {Reply (200, upToDate).after (8000)});
    auto processor = makeProcessor();
    ASSERT_TRUE (server->waitForCount ("GET", "/version", 1));

    const auto started = std::chrono::steady_clock::now();
    processor.reset();
    EXPECT_LT (std::chrono::steady_clock::now() - started, 2500ms) << "well before the 10 s time-out";
}

// A huge later wait means only one check runs. The 100 ms pause lets its answer be posted to the
// message loop before the processor is destroyed. Delivering it afterwards must find the processor
// gone and drop the answer, and passing means nothing crashed.
TEST_F (ProcessorVersionCheck, AnAnswerArrivingAfterTheProcessorWentIsDropped)
{
    serveVersion (true);
    auto processor = makeProcessor (1'000'000);
    ASSERT_TRUE (server->waitForCount ("GET", "/version", 1));
    std::this_thread::sleep_for (100ms); // the answer is posted, not yet delivered
    processor.reset();
    loop.deliverPending(); // would touch the destroyed processor without the alive check
    SUCCEED();
}
