/*
 * Tests the processor's streaming session lifecycle against a scripted HTTP service: start and
 * stop, single-instance and cross-process lock rules, service error words, poll-interval phases,
 * standby and idle auto-close, and the saved-state blob. SessionFixture::makeProcessor wires each
 * processor to a shared ManualClock, the ScriptedServer's base URL and a temporary folder holding
 * studio_id.txt and streaming.lock. routeQuietService gives default replies for every session
 * endpoint; a test overrides single routes before building its processor. Results that travel
 * through messages are drained with the MessageLoop, and requests sent from background threads are
 * awaited with server.waitForCount.
 */
#include "core/PluginProcessor.h"
#include "harness/MessageLoop.h"
#include "harness/ScriptedServer.h"
#include "support/ProcessorFolder.h"
#include "support/TestSupport.h"
#include "support/ThreadWakeUps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The POSIX environment array, passed to posix_spawnp so the spawned child inherits it.
extern char** environ;

namespace
{
// makeProcessor writes this id to studio_id.txt by default, and every default route and URL check
// below is built from it.
constexpr const char* studio = "5tud10-1d";

/** The listening service's side of a session, with an empty listener table. */
void routeQuietService (ScriptedServer& server, const std::string& studioId = studio)
{
    // The token returned here is what later checks expect in the X-Session-Token header of the
    // session's DELETE.
    server.route ("POST", "/session/control-token",
                  std::vector<Reply>{Reply (200, "{\"token\": \"tok-1\"}")});
    server.route ("POST", "/session/update", std::vector<Reply>{Reply (200, "{}")});
    // An empty listeners object, so polls find nobody unless a test reroutes this path.
    server.route ("GET", "/session/" + studioId, std::vector<Reply>{Reply (200, "{\"listeners\": {}}")});
    server.route ("DELETE", "/session/" + studioId, std::vector<Reply>{Reply (200, "{}")});
    server.route ("POST", "/session/" + studioId + "/pause", std::vector<Reply>{Reply (200, "{}")});
    server.route ("POST", "/session/" + studioId + "/resume", std::vector<Reply>{Reply (200, "{}")});
}

// Keeps every callback in arrival order, so a test can compare the whole sequence of states and
// URLs.
class StateRecorder final : public OrvanepelkoAudioProcessor::Listener
{
public:
    void streamingStateChanged (int state) override { states.push_back (state); }
    void listenUrlChanged (const juce::String& url) override { urls.add (url); }
    std::vector<int> states;
    juce::StringArray urls;
};

struct SessionFixture : ::testing::Test
{
    MessageLoop loop;
    ManualClock clock{5'000'000'000, 1'800'000'000'000};
    ScriptedServer server;
    juce::TemporaryFile folder;
    // Called from the processor's asynchronous teardown through
    // options.beforeAsynchronousTeardown; a test can block the teardown here.
    std::function<void()> beforeTeardown;
    // False by default, so no encoding thread runs; a test sets it before calling makeProcessor.
    bool engineThread = false;

    void SetUp() override
    {
        // TemporaryFile only names a path; creating the directory turns it into the processor's
        // file store, and TearDown removes it again.
        folder.getFile().createDirectory();
        routeQuietService (server);
    }

    void TearDown() override { folder.getFile().deleteRecursively(); }

    std::unique_ptr<OrvanepelkoAudioProcessor> makeProcessor (const juce::String& studioId = studio)
    {
        OrvanepelkoAudioProcessor::Options options;
        options.clock = &clock;
        options.engine.clock = &clock;
        options.engine.startEncodingThread = engineThread;
        options.serviceUrl = server.baseUrl();
        options.webrtc.clock = &clock;
        options.webrtc.stunHost = "127.0.0.1";

        testsupport::keepProcessorFilesIn (options, folder.getFile(), &clock);
        // The lambda reads beforeTeardown when it is called, not when the processor is built, so a
        // test can set or clear it later.
        options.beforeAsynchronousTeardown = [this]
        {
            if (beforeTeardown)
                beforeTeardown();
        };

        // An empty id leaves studio_id.txt as it is, so an earlier processor's file is kept.
        if (studioId.isNotEmpty())
            folder.getFile().getChildFile ("studio_id.txt").replaceWithText (studioId);
        return std::make_unique<OrvanepelkoAudioProcessor> (options);
    }

    juce::File lockFile() const { return folder.getFile().getChildFile ("streaming.lock"); }

    // Counts DELETEs of the default studio's session only.
    bool waitForDelete (size_t count = 1)
    {
        return server.waitForCount ("DELETE", std::string ("/session/") + studio, count);
    }
};
} // namespace

using SessionController = SessionFixture;

TEST_F (SessionController, StartsASessionUnderTheStudioIdAndStopsIt)
{
    auto processor = makeProcessor();
    StateRecorder recorder;
    processor->addListener (&recorder);

    processor->startStreaming();
    EXPECT_EQ (processor->getStreamingState(), 1);
    EXPECT_EQ (processor->getListenUrl(), juce::String (server.baseUrl()) + "/listen/" + studio);
    EXPECT_TRUE (processor->getWebRTCManager().active.load());
    EXPECT_EQ (OrvanepelkoAudioProcessor::getActiveInstance(), processor.get());
    EXPECT_TRUE (lockFile().existsAsFile());
    // The GET poll and the update POST come from background threads, so the test waits for them
    // rather than checking at once.
    ASSERT_TRUE (server.waitForCount ("GET", std::string ("/session/") + studio, 1));
    ASSERT_TRUE (server.waitForCount ("POST", "/session/update", 1));
    EXPECT_NE (server.requestsTo ("POST", "/session/update")[0].body.find ("\"pluginVersion\": \"1.0.21\""),
               std::string::npos);

    loop.deliverPending();
    // With false, the DELETE is already recorded when this call returns; the check below reads it
    // without waiting.
    processor->stopStreaming (3, false);
    EXPECT_EQ (processor->getStreamingState(), 0);
    EXPECT_TRUE (processor->getListenUrl().isEmpty());
    EXPECT_FALSE (processor->getWebRTCManager().active.load());
    EXPECT_EQ (OrvanepelkoAudioProcessor::getActiveInstance(), nullptr);
    EXPECT_FALSE (lockFile().exists());

    const auto deletes = server.requestsTo ("DELETE", std::string ("/session/") + studio);
    ASSERT_EQ (deletes.size(), 1u);
    EXPECT_EQ (deletes[0].header ("X-Session-Token"), "tok-1");

    // One change per start and per stop: state 1 then 0, and the listen URL then an empty string.
    EXPECT_EQ (recorder.states, (std::vector<int>{1, 0}));
    EXPECT_EQ (recorder.urls, juce::StringArray (juce::String (server.baseUrl()) + "/listen/" + studio, ""));
    processor->removeListener (&recorder);
}

TEST_F (SessionController, OnlyASessionEncodesAndAnInstanceThatDoesNotStreamSleeps)
{
    engineThread = true;
    auto processor = makeProcessor();
    processor->prepareToPlay (48000.0, 480);
    auto& engine = processor->getAudioEngine();
    const auto mark = testsupport::logMark();
    juce::AudioBuffer<float> block (2, 480);
    for (int i = 0; i < 480; ++i)
        for (int c = 0; c < 2; ++c)
            block.setSample (c, i, 0.3f * std::sin (0.05f * static_cast<float> (i)));
    juce::MidiBuffer midi;
    // Each block is a fresh copy, so changes processBlock makes in place never build up. The clock
    // moves 10 ms, the length of 480 samples at 48 kHz.
    auto feed = [&] (int blocks, std::chrono::milliseconds gap)
    {
        for (int i = 0; i < blocks; ++i)
        {
            auto copy = block;
            clock.advanceSeconds (0.01); // a host in real time, never taken for an offline render
            processor->processBlock (copy, midi);
            std::this_thread::sleep_for (gap);
        }
    };

    // 2.1 s of audio in about 1 s: enough for the "packets encoded" line at the 100th packet.
    for (int i = 0; i < 500 && testsupport::wakeUpsOfThreadsNamed ("Opus encoding") == 0; ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    // The loop above waits up to about 500 ms for the encoding thread's first wake-up; only
    // wake-ups after this baseline are judged.
    const auto wakeUpsBefore = testsupport::wakeUpsOfThreadsNamed ("Opus encoding");
    feed (210, std::chrono::milliseconds (5));
    EXPECT_EQ (engine.getReadCount(), 0u);
    EXPECT_EQ (engine.getWriteCount(), 0u) << "nothing is written that nobody reads";
    EXPECT_EQ (processor->getPacketQueue().size(), 0u);
    EXPECT_EQ (testsupport::logCountSince (mark, "packets encoded"), 0);
    // At most 3 wake-ups across 210 blocks shows the thread sleeps while no session is running.
    EXPECT_LE (testsupport::wakeUpsOfThreadsNamed ("Opus encoding") - wakeUpsBefore, 3);

    processor->startStreaming();
    ASSERT_EQ (processor->getStreamingState(), 1);
    for (int i = 0; i < 200 && engine.getReadCount() == 0; ++i)
        feed (1, std::chrono::milliseconds (5));
    EXPECT_GT (engine.getReadCount(), 0u);

    loop.deliverPending();
    processor->stopStreaming (3, false);
    // Four blocks let reads already under way finish before the baseline is taken; the next 20
    // must add none.
    feed (4, std::chrono::milliseconds (5));
    const auto readWhenStopped = engine.getReadCount();
    feed (20, std::chrono::milliseconds (1));
    EXPECT_EQ (engine.getReadCount(), readWhenStopped);
    processor->releaseResources();
}

TEST_F (SessionController, DestroyingAStreamingProcessorEndsTheSessionBeforeItReturns)
{
    auto processor = makeProcessor();
    const auto header = processor->describeForLogHeader();
    EXPECT_TRUE (header.startsWith ("=== Orvane PELKO v1.0.21 | ")) << header;
    EXPECT_TRUE (header.contains (" | rosetta=-1 | host=")) << header;
    EXPECT_TRUE (header.endsWith (" | format=Undefined ===")) << header;
    // A result greater than 0 means the prefixed header was found in the log text, after its first
    // character.
    EXPECT_GT (testsupport::logText().indexOf ("[Orvane Pelko] " + header), 0) << "the constructor logs it";

    processor->startStreaming();
    ASSERT_TRUE (server.waitForCount ("GET", std::string ("/session/") + studio, 1));
    loop.deliverPending();
    // The DELETE is checked right after this call, without waiting, so the destructor must have
    // sent it synchronously.
    processor.reset(); // a host removing the plug-in, or closing the project, while it streams

    const auto deletes = server.requestsTo ("DELETE", std::string ("/session/") + studio);
    ASSERT_EQ (deletes.size(), 1u) << "the session's DELETE went out before the destructor returned";
    EXPECT_EQ (deletes[0].header ("X-Session-Token"), "tok-1");
    EXPECT_EQ (OrvanepelkoAudioProcessor::getActiveInstance(), nullptr);
    EXPECT_FALSE (lockFile().exists());
}

TEST_F (SessionController, OnlyOneInstanceOfTheProcessStreams)
{
    auto first = makeProcessor();
    auto second = makeProcessor();
    first->startStreaming();

    second->startStreaming();
    // Refused in-process: state 3 with a status text, while the active instance stays the first
    // one.
    EXPECT_EQ (second->getStreamingState(), 3);
    EXPECT_EQ (second->getStatusText(), "Another instance is streaming.");
    EXPECT_EQ (OrvanepelkoAudioProcessor::getActiveInstance(), first.get());

    first->stopStreaming (3, false);
    second->startStreaming();
    EXPECT_EQ (second->getStreamingState(), 1);
    EXPECT_TRUE (second->getStatusText().isEmpty());
    second->stopStreaming (3, false);
}

TEST_F (SessionController, ALockOfAnotherLiveProcessRefusesTheStart)
{
    pid_t other = 0;
    char command[] = "sleep", duration[] = "60";
    char* args[] = {command, duration, nullptr};
    // A live child process gives a pid that is not this process's and stays valid until it is
    // killed below.
    ASSERT_EQ (posix_spawnp (&other, "sleep", nullptr, nullptr, args, environ), 0);

    for (const juce::String host : {"Other DAW", ""})
    {
        // The lock names the child's pid, the current wall-clock time and a host. A named host and
        // an empty one must yield different status texts.
        lockFile().replaceWithText ("{\"pid\": " + juce::String (other) + ", \"at\": " +
                                    juce::String (clock.wallClockMillis()) + ", \"host\": \"" + host + "\"}");
        auto processor = makeProcessor();
        processor->startStreaming();
        EXPECT_EQ (processor->getStreamingState(), 3);
        EXPECT_EQ (processor->getStatusText(), host.isEmpty() ? "Already streaming from another DAW."
                                                              : "Already streaming from Other DAW.");
        EXPECT_EQ (OrvanepelkoAudioProcessor::getActiveInstance(), nullptr) << "the claim is released again";
    }

    kill (other, SIGKILL);
    // Reaping the child makes its pid name no running process, so the next start finds the lock's
    // holder dead.
    waitpid (other, nullptr, 0);
    auto processor = makeProcessor();
    processor->startStreaming();
    EXPECT_EQ (processor->getStreamingState(), 1) << "a dead holder's lock is reclaimed";
    processor->stopStreaming (3, false);
}

TEST_F (SessionController, ATeardownOvertakenByANewSessionSkipsItsDelete)
{
    auto processor = makeProcessor();
    std::promise<void> secondStartDone;
    // A shared_future can be copied into the std::function, which a plain future, being move-only,
    // cannot.
    auto secondStarted = secondStartDone.get_future().share();
    beforeTeardown = [secondStarted] { secondStarted.wait(); };

    processor->startStreaming();
    // With true, the stop returns while its teardown thread is still held in beforeTeardown until
    // the second start is done.
    processor->stopStreaming (3, true);
    const auto mark = testsupport::logMark();
    processor->startStreaming();
    secondStartDone.set_value();

    processor->stopStreaming (3, false); // joins the first teardown, then deletes the second session
    beforeTeardown = nullptr;            // only now: the first teardown's thread called it until the join
    // The held teardown finds a newer session, logs this line once and sends no DELETE; the single
    // DELETE counted belongs to the second session.
    EXPECT_EQ (testsupport::logCountSince (mark, "teardown obsoleto"), 1);
    EXPECT_EQ (server.requestsTo ("DELETE", std::string ("/session/") + studio).size(), 1u);
}

TEST_F (SessionController, ServiceWordsBecomeUserTexts)
{
    struct Case
    {
        const char* word;
        juce::String text;
        int state;
        bool stillStreaming;
    };
    // Each word maps to a status text, a state, and whether WebRTC stays active. An unknown word
    // gives an empty text and state 3, yet the peers keep running.
    const Case cases[] = {
        {"session_in_use", "Another machine is streaming.", 3, false},
        {"service_temporarily_unavailable",
         juce::String::fromUTF8 ("Server temporarily unavailable. Retrying\xe2\x80\xa6"), 1, true},
        {"network_unreachable", "No connection to Orvane", 1, true},
        {"something_new", "", 3, true},
    };
    for (const auto& c : cases)
    {
        auto processor = makeProcessor();
        processor->startStreaming();
        // Calling the handler directly stands in for the signalling client receiving that error.
        processor->getSignalingClient().onError (c.word);
        EXPECT_EQ (processor->getStatusText(), c.text) << c.word;
        EXPECT_EQ (processor->getStreamingState(), c.state) << c.word;
        EXPECT_EQ (processor->getWebRTCManager().active.load(), c.stillStreaming) << c.word;
        processor->stopStreaming (3, false);
    }
}

TEST_F (SessionController, NewsFromListenersClearAWarningAndNewsFromAnEndedSessionChangeNothing)
{
    auto processor = makeProcessor();
    processor->startStreaming();
    auto& signalling = processor->getSignalingClient();
    signalling.onError ("network_unreachable");
    ASSERT_EQ (processor->getStatusText(), "No connection to Orvane");
    signalling.onAnswer ("L1", "v=0", {}); // a listener answering shows the service is reachable again
    EXPECT_EQ (processor->getStatusText(), "");
    EXPECT_EQ (processor->getStreamingState(), 1);

    // A poll or a peer still under way when streaming stopped reports afterwards.
    processor->stopStreaming (3, false);
    signalling.onNewListener ("L2");
    signalling.onAnswer ("L2", "v=0", {});
    processor->getWebRTCManager().onConnectionStateChanged (2);
    EXPECT_EQ (processor->getStreamingState(), 0);
    EXPECT_EQ (processor->getWebRTCManager().findListener ("L2"), nullptr);
    EXPECT_EQ (processor->getWebRTCManager().getConnectionState(), 0);
}

TEST_F (SessionController, TheServiceAnsweringAgainClearsOnlyItsOwnWarnings)
{
    auto processor = makeProcessor();
    processor->startStreaming();
    auto& signalling = processor->getSignalingClient();
    for (const char* word : {"network_unreachable", "service_temporarily_unavailable"})
    {
        signalling.onError (word);
        ASSERT_NE (processor->getStatusText(), "") << word;
        signalling.onServiceReachable();
        EXPECT_EQ (processor->getStatusText(), "") << word;
        EXPECT_EQ (processor->getStreamingState(), 1) << word;
    }
    // Unlike the two warnings above, an unknown word sets state 3, and reaching the service again
    // does not undo it.
    signalling.onError ("something_new");
    signalling.onServiceReachable();
    EXPECT_EQ (processor->getStreamingState(), 3) << "an error is not a warning the service clears";
    processor->stopStreaming (3, false);
}

TEST_F (SessionController, PollIntervalsFollowTheSessionsPhase)
{
    auto processor = makeProcessor();
    // Expected intervals: 30000 ms without a session, 1000 in the first minute, then 5000; in
    // standby, 5000 for the first 15 minutes, then 15000.
    EXPECT_EQ (processor->pollIntervalMs(), 30000) << "no session";

    processor->startStreaming();
    EXPECT_EQ (processor->pollIntervalMs(), 1000) << "first minute";
    clock.advanceSeconds (61);
    EXPECT_EQ (processor->pollIntervalMs(), 5000);

    processor->handleStandbyChanged (true);
    EXPECT_TRUE (processor->isInStandby());
    EXPECT_EQ (processor->pollIntervalMs(), 5000) << "standby, first 15 min";
    clock.advanceSeconds (15 * 60);
    EXPECT_EQ (processor->pollIntervalMs(), 15000);
    // Standby began 61 s in, so after 15 + 104 minutes it has lasted 119 minutes, still below the
    // auto-close limit.
    clock.advanceSeconds (104 * 60);
    EXPECT_EQ (processor->pollIntervalMs(), 15000) << "just under 2 h";

    processor->handleStandbyChanged (false);
    EXPECT_EQ (processor->pollIntervalMs(), 5000);
    processor->stopStreaming (3, false);
}

TEST_F (SessionController, APendingAnswerPollsEverySecond)
{
    // A listener with a pending offer keeps polling at 1000 ms even two minutes into the session,
    // past the first-minute phase.
    server.route ("GET", std::string ("/session/") + studio,
                  std::vector<Reply>{Reply (200, "{\"listeners\": {\"L1\": {\"hasOffer\": true}}}")});
    auto processor = makeProcessor();
    processor->startStreaming();
    clock.advanceSeconds (120);
    ASSERT_TRUE (loop.pumpUntil ([&] { return processor->getSignalingClient().getListenerCount() == 1; }));
    EXPECT_EQ (processor->pollIntervalMs(), 1000);
    processor->stopStreaming (3, false);
}

TEST_F (SessionController, TwoHoursOfIdleStandbyCloseTheSessionOnce)
{
    auto processor = makeProcessor();
    processor->startStreaming();
    processor->handleStandbyChanged (true);
    // The listener poll's thread asks for the interval too, and may be the first to see the two hours.
    const auto mark = testsupport::logMark();
    // 120.5 minutes in standby passes the two-hour limit.
    clock.advanceSeconds (120 * 60 + 30);

    // Two calls from this thread, plus any from the poll thread, must still log the auto-close
    // only once.
    EXPECT_EQ (processor->pollIntervalMs(), 45000);
    EXPECT_EQ (processor->pollIntervalMs(), 45000);
    EXPECT_EQ (
        testsupport::logCountSince (
            mark, juce::String::fromUTF8 (
                      "Auto-close: 120 min en standby sin oyentes \xe2\x80\x94 cerrando la sesi\xc3\xb3n")),
        1);

    ASSERT_TRUE (loop.pumpUntil ([&] { return processor->getStreamingState() == 0; }));
    EXPECT_TRUE (processor->hasStoppedAfterIdle());
    EXPECT_TRUE (waitForDelete());
    // take returns the flag and clears it, so a second query reports false.
    EXPECT_TRUE (processor->takeStoppedAfterIdle());
    EXPECT_FALSE (processor->hasStoppedAfterIdle());
}

TEST_F (SessionController, StandbyIsIgnoredWithoutASessionAndReportedWithOne)
{
    auto processor = makeProcessor();
    // Without a session the standby change is dropped, and no pause request is sent.
    processor->handleStandbyChanged (true);
    EXPECT_FALSE (processor->isInStandby());

    processor->startStreaming();
    processor->handleStandbyChanged (true);
    EXPECT_TRUE (server.waitForCount ("POST", std::string ("/session/") + studio + "/pause", 1));
    processor->handleStandbyChanged (false);
    EXPECT_TRUE (server.waitForCount ("POST", std::string ("/session/") + studio + "/resume", 1));
    EXPECT_FALSE (processor->isInStandby());
    processor->stopStreaming (3, false);
}

TEST_F (SessionController, ResetLinkStopsAndGivesANewStoredId)
{
    auto processor = makeProcessor();
    processor->startStreaming();
    processor->resetListenLink();
    EXPECT_EQ (processor->getStreamingState(), 0);
    EXPECT_TRUE (processor->getStatusText().isEmpty());

    const auto newId = processor->getStudioId();
    EXPECT_NE (newId, studio);
    // The new id is 36 characters long, and it replaces the one in studio_id.txt right away.
    EXPECT_EQ (newId.length(), 36);
    EXPECT_EQ (folder.getFile().getChildFile ("studio_id.txt").loadFileAsString(), newId);
    EXPECT_TRUE (waitForDelete());

    // The default routes only cover the old id, so the new id's session paths are routed before
    // the restart.
    routeQuietService (server, newId.toStdString());
    processor->startStreaming();
    EXPECT_EQ (processor->getListenUrl(), juce::String (server.baseUrl()) + "/listen/" + newId);
    processor->stopStreaming (3, false);
}

TEST_F (SessionController, AListenerWhoseOfferCouldNotBeUploadedIsRemovedEverywhere)
{
    const std::string listenerPath = std::string ("/session/") + studio + "/listener/L1";
    server.route ("DELETE", listenerPath, std::vector<Reply>{Reply (200, "{}")});
    auto processor = makeProcessor();
    processor->startStreaming();
    auto& manager = processor->getWebRTCManager();
    // Creates the listener locally with an empty second argument, so only the upload failure below
    // removes it.
    manager.addListenerStage2 ("L1", "");
    ASSERT_NE (manager.findListener ("L1"), nullptr);

    // What the signalling client reports after an upload the service refused.
    processor->getSignalingClient().onOfferUploadFailed ("L1");
    loop.deliverPending();
    EXPECT_EQ (manager.findListener ("L1"), nullptr);
    EXPECT_TRUE (server.waitForCount ("DELETE", listenerPath, 1))
        << "so that its next announcement starts afresh";
    processor->stopStreaming (3, false);
}

TEST_F (SessionController, ARequiredUpdateRefusesAndStopsStreaming)
{
    auto processor = makeProcessor();
    processor->startStreaming();
    processor->setUpdateRequired (true);
    EXPECT_EQ (processor->getStreamingState(), 0) << "streaming stopped; the update screen takes over";
    EXPECT_EQ (processor->getStatusText(), "Update required to keep streaming.");
    EXPECT_FALSE (processor->getWebRTCManager().active.load());

    processor->startStreaming();
    // Once an update is required, every later start is refused with state 3 and no active
    // instance.
    EXPECT_EQ (processor->getStreamingState(), 3);
    EXPECT_EQ (OrvanepelkoAudioProcessor::getActiveInstance(), nullptr);
}

//==============================================================================
using PluginStateBlob = SessionFixture;

TEST_F (PluginStateBlob, SettingsTravelToANewUnmutedInstance)
{
    auto saved = makeProcessor();
    saved->setStreamingGainDb (-6.0f);
    saved->setReconnectBeepEnabled (true);
    saved->setEncoderBitrate (320000);
    saved->setJitterBufferMs (350);
    saved->setMuted (true);
    juce::MemoryBlock blob;
    saved->getStateInformation (blob);

    // The restored instance's own id must come from studio_id.txt, not from a settings file the
    // first instance left behind.
    folder.getFile().getChildFile ("OrvanePelko.settings").deleteFile(); // this instance knows another id
    auto restored = makeProcessor ("another-id");
    ASSERT_EQ (restored->getStudioId(), "another-id");
    restored->setStateInformation (blob.getData(), static_cast<int> (blob.getSize()));
    EXPECT_FLOAT_EQ (restored->getStreamingGainDb(), -6.0f);
    EXPECT_TRUE (restored->isReconnectBeepEnabled());
    EXPECT_EQ (restored->getEncoderBitrate(), 320000);
    EXPECT_EQ (restored->getJitterBufferMs(), 350);
    // Mute is the one setting the blob does not carry over.
    EXPECT_FALSE (restored->isMuted());
    EXPECT_FALSE (restored->isPendingAutoStart()) << "saved while not streaming";

    EXPECT_EQ (restored->getStudioId(), studio) << "the project's id is used at once...";
    EXPECT_TRUE (restored->isStudioIdFromProject());
    EXPECT_EQ (folder.getFile().getChildFile ("studio_id.txt").loadFileAsString(), "another-id")
        << "...but not stored yet";
    restored->notifyEditorOpened();
    EXPECT_EQ (folder.getFile().getChildFile ("studio_id.txt").loadFileAsString(), studio);
    EXPECT_FALSE (restored->isStudioIdFromProject());
}

TEST_F (PluginStateBlob, AStreamingStateRestoredWithinThreeSecondsIsAMove)
{
    struct Case
    {
        std::int64_t delayMs;
        bool move;
    };
    // 500 ms counts as a move; exactly 3000 ms does not, and neither does a clock that went back
    // 5000 ms.
    const Case cases[] = {{500, true}, {3000, false}, {-5000, false}};
    for (const auto& c : cases)
    {
        auto saved = makeProcessor();
        saved->startStreaming();
        juce::MemoryBlock blob;
        saved->getStateInformation (blob);
        saved->stopStreaming (3, false);

        // Only the wall clock moves between save and restore; the logged dt equals this delay, 500
        // ms in the move case.
        clock.setWallClockMillis (clock.wallClockMillis() + c.delayMs);
        const auto mark = testsupport::logMark();
        auto restored = makeProcessor();
        restored->setStateInformation (blob.getData(), static_cast<int> (blob.getSize()));
        EXPECT_EQ (restored->isPendingAutoStart(), c.move) << c.delayMs;
        if (c.move)
        {
            EXPECT_EQ (
                testsupport::logCountSince (
                    mark, "setStateInformation: detected plugin move (dt=500ms), setting pendingAutoStart"),
                1);
            restored->notifyEditorOpened();
            EXPECT_EQ (restored->getStreamingState(), 1) << "the pending start runs when the editor opens";
            restored->stopStreaming (3, false);
        }
    }
}

TEST_F (PluginStateBlob, ForeignOrBrokenBlobsChangeNothing)
{
    auto processor = makeProcessor();
    processor->setStreamingGainDb (-3.0f);

    juce::MemoryBlock good;
    processor->getStateInformation (good);

    juce::MemoryBlock otherTag;
    juce::AudioProcessor::copyXmlToBinary (juce::XmlElement ("SomebodyElsesState"), otherTag);
    // Nine bytes: two control bytes and the seven letters of "garbage".
    const juce::MemoryBlock garbage ("\x01\x02garbage", 9);
    // The first half of a valid blob, cut mid-way.
    const juce::MemoryBlock truncated (good.getData(), good.getSize() / 2);

    for (const auto* blob : std::array<const juce::MemoryBlock*, 3>{&otherTag, &garbage, &truncated})
    {
        processor->setStateInformation (blob->getData(), static_cast<int> (blob->getSize()));
        EXPECT_FLOAT_EQ (processor->getStreamingGainDb(), -3.0f);
        EXPECT_EQ (processor->getStudioId(), studio);
    }
    // A null pointer and a zero size are both ignored; the gain set before stays at -3 dB.
    processor->setStateInformation (nullptr, 10);
    processor->setStateInformation (good.getData(), 0);
    EXPECT_FLOAT_EQ (processor->getStreamingGainDb(), -3.0f);
}
