/*
 * Tests how ListenerOffer gathers a local description and ICE candidates and then uploads the
 * offer exactly once, either when gathering completes or when its time-out body gives up waiting.
 * ScriptedGathering runs that time-out body on the test thread in virtual time. Each
 * GatheringWait::waitFor advances a clock and delivers the scripted description, candidate and
 * completion callbacks that fall due on the way, and every upload is recorded with the virtual
 * time it happened at. The parameterised timelines check the upload moment and which log lines
 * appear exactly once or not at all. The remaining tests cover opus rewriting and candidate order,
 * plus a completion landing between the time-out's checks and its claim of the upload, forced
 * through a log hook and raced on real threads.
 */
#include "webrtc/ListenerOffer.h"
#include "harness/LogCapture.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <thread>

namespace
{
using std::chrono::milliseconds;

// Already stereo opus, so every timeline that uploads expects this exact text back unchanged.
const std::string offerSdp = "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n";
// With only this candidate a timeline has relay=0, which sends the time-out into its no-relay
// grace period.
const std::string hostCandidate = "candidate:1 1 UDP 2122260223 10.200.0.1 50000 typ host";
// The "typ relay" candidate; once it is gathered, the expected summaries report relay=1.
const std::string relayCandidate =
    "candidate:3 1 UDP 41885439 192.0.2.7 61000 typ relay raddr 10.200.0.1 rport 50000";

// One call of the upload callback, stamped with the virtual time at which ListenerOffer made it.
struct Upload
{
    std::int64_t atMs;
    std::string sdp;
    std::vector<std::string> candidates;
};

/** The time-out thread's waits in virtual time: each wait moves the clock to its end, delivering the
    peer connection's scripted callbacks at their times on the way. */
class ScriptedGathering final : public GatheringWait
{
public:
    // The callback reads nowMs when it fires, so an upload is stamped with the time of the event
    // or wait that triggered it.
    ScriptedGathering()
        : offer ("L1",
                 [this] (const juce::String&, const std::string& sdp, const std::vector<std::string>& c) {
                     uploads.push_back ({nowMs, sdp, c});
                 })
    {
    }

    // The multimap keeps events that share a time and delivers them in the order they were added.
    void at (std::int64_t ms, std::function<void (ListenerOffer&)> event)
    {
        events.emplace (ms, std::move (event));
    }
    // Simulates a removal: the first wait whose end reaches this time stops there and returns
    // false.
    void cancelAt (std::int64_t ms) { cancelAtMs = ms; }

    /** Runs the time-out thread's body on this thread, then whatever the script holds after it. */
    void run()
    {
        // Events at time 0, such as the local description, are in place before the time-out body
        // looks at the offer.
        deliverUntil (0);
        // Returns only when the body ends; each of its waits advances nowMs through waitFor.
        offer.runGatheringTimeout (*this);
        // Events left after the body ends still run, so a late completion gets its chance to
        // upload a second time, which the cases would catch.
        deliverUntil (60'000);
    }

    // Example: nowMs 0, a 5000 ms wait and a cancel at 1000 deliver events up to 1000, leave the
    // clock there and return false.
    bool waitFor (milliseconds duration) override
    {
        const auto end = nowMs + duration.count();
        // A cancel exactly at the wait's end still counts as a cancellation, not as a full wait.
        if (cancelAtMs && *cancelAtMs <= end)
        {
            deliverUntil (*cancelAtMs);
            return false;
        }
        deliverUntil (end);
        return true;
    }

    ListenerOffer offer;
    std::vector<Upload> uploads;
    std::int64_t nowMs = 0;

private:
    // Each due event runs with nowMs set to its own time, so an upload it causes is stamped then,
    // not at the end of the surrounding wait.
    void deliverUntil (std::int64_t ms)
    {
        while (! events.empty() && events.begin()->first <= ms)
        {
            nowMs = events.begin()->first;
            // Taken out of the map before it runs, so each event is delivered once.
            auto event = std::move (events.begin()->second);
            events.erase (events.begin());
            event (offer);
        }
        // The max never moves the clock backwards when the requested time is earlier than the
        // current one.
        nowMs = std::max (nowMs, ms);
    }

    // Keyed by virtual milliseconds.
    std::multimap<std::int64_t, std::function<void (ListenerOffer&)>> events;
    std::optional<std::int64_t> cancelAtMs;
};

// Plain functions rather than lambdas so TimelineCase scripts can store them as function pointers.
void describe (ListenerOffer& offer)
{
    offer.handleLocalDescription (offerSdp);
}
void host (ListenerOffer& offer)
{
    offer.handleLocalCandidate (hostCandidate);
}
void relay (ListenerOffer& offer)
{
    offer.handleLocalCandidate (relayCandidate);
}
void complete (ListenerOffer& offer)
{
    // State 2 is the value these tests use for completed gathering; it triggers the "gathering
    // complete" upload path.
    offer.handleGatheringState (2);
}

// An empty cancelAtMs means no removal, and an empty uploadAtMs means no upload may happen at all.
struct TimelineCase
{
    const char* name;
    std::vector<std::pair<std::int64_t, void (*) (ListenerOffer&)>> script;
    std::optional<std::int64_t> cancelAtMs;
    std::optional<std::int64_t> uploadAtMs;
    // Each expected line must be logged exactly once; an absent line is a substring that must
    // appear in no logged message.
    std::vector<const char*> expectedLines;
    std::vector<const char*> absentLines;
};

class GatheringTimeline : public ::testing::TestWithParam<TimelineCase>
{
};

TEST_P (GatheringTimeline, UploadsOnceAtTheRightMoment)
{
    const auto& timeline = GetParam();
    LogCapture log;
    ScriptedGathering gathering;
    for (const auto& [ms, event] : timeline.script)
        gathering.at (ms, event);
    if (timeline.cancelAtMs)
        gathering.cancelAt (*timeline.cancelAtMs);

    gathering.run();

    if (timeline.uploadAtMs)
    {
        ASSERT_EQ (gathering.uploads.size(), 1u);
        EXPECT_EQ (gathering.uploads[0].atMs, *timeline.uploadAtMs);
        EXPECT_EQ (gathering.uploads[0].sdp, offerSdp);
    }
    else
    {
        EXPECT_TRUE (gathering.uploads.empty());
    }
    for (const auto* line : timeline.expectedLines)
        EXPECT_EQ (log.count (juce::String::fromUTF8 (line)), 1) << line;
    for (const auto* line : timeline.absentLines)
        EXPECT_EQ (log.count (juce::String::fromUTF8 (line)), 0) << line;
}

// Traces: with the relay at 3000, the 5 s check finds relay=1 and uploads at 5000. With the relay
// at 7200, the grace check uploads at 7500, not at 7200. With no relay, 15000 uploads with an
// ERROR line. Removal at 1000 uploads nothing. With no description, the deadline skips the upload.
INSTANTIATE_TEST_SUITE_P (
    OfferGathering, GatheringTimeline,
    ::testing::Values (
        TimelineCase{
            "CompleteAt2sWithHostCandidatesOnly",
            {{0, describe}, {300, host}, {2000, complete}},
            {},
            2000,
            {"[Orvane Pelko] WebRTC: gathering complete for listener L1, uploading offer (1 candidates, "
             "relay=0)"},
            {"plazo de recolección", "sin relay a los 5 s", "timeout-path"}},
        TimelineCase{"RelayAt3sStillGatheringAt5s",
                     {{0, describe}, {300, host}, {3000, relay}},
                     {},
                     5000,
                     {"[Orvane Pelko] WebRTC: relay candidate obtenido para L1",
                      "[Orvane Pelko] WebRTC: plazo de recolección agotado para L1 tras 5 s (sdp vacío=0, "
                      "candidatos=2, relay=1)",
                      "[Orvane Pelko] WebRTC: timeout-path uploading offer for listener L1"},
                     {"sin relay a los 5 s", "SIN relay"}},
        TimelineCase{
            "NoRelayUntil7200msUploadsAt7500ms",
            {{0, describe}, {300, host}, {7200, relay}},
            {},
            7500,
            {"[Orvane Pelko] WebRTC: L1 sin relay a los 5 s — se le da gracia hasta 15 s antes de mandar "
             "la oferta",
             "WebRTC: plazo de recolección agotado para L1 tras 7 s (sdp vacío=0, candidatos=2, relay=1)"},
            {"SIN relay"}},
        TimelineCase{
            "NothingBy15sUploadsWithoutRelay",
            {{0, describe}, {300, host}},
            {},
            15000,
            {"sin relay a los 5 s",
             "WebRTC: plazo de recolección agotado para L1 tras 15 s (sdp vacío=0, candidatos=1, relay=0)",
             "[Orvane Pelko ERROR] WebRTC: L1 se queda SIN relay: este oyente no entrará desde detrás de "
             "un NAT simétrico",
             "WebRTC: timeout-path uploading offer for listener L1"},
            {}},
        TimelineCase{"CompletionDuringGraceUploadsAtOnce",
                     {{0, describe}, {300, host}, {9100, complete}},
                     {},
                     9100,
                     {"sin relay a los 5 s", "uploading offer (1 candidates, relay=0)"},
                     {"plazo de recolección", "timeout-path"}},
        TimelineCase{"RemovalAt1sUploadsNothing",
                     {{0, describe}, {300, host}},
                     1000,
                     {},
                     {},
                     {"plazo de recolección", "sin relay a los 5 s", "timeout-path", "uploading offer"}},
        TimelineCase{
            "NoLocalDescriptionByTheDeadline",
            {{300, host}},
            {},
            {},
            {"WebRTC: plazo de recolección agotado para L1 tras 15 s (sdp vacío=1, candidatos=1, relay=0)",
             "[Orvane Pelko ERROR] WebRTC: timeout-path skipping upload for L1 — onLocalDescription never "
             "fired"},
            {"SIN relay"}},
        TimelineCase{"GatheringCompleteWithoutLocalDescription",
                     {{300, host}, {2000, complete}},
                     {},
                     {},
                     {"[Orvane Pelko ERROR] WebRTC: gathering complete for L1 but pendingOfferSdp is empty — "
                      "onLocalDescription never fired"},
                     {"plazo de recolección", "timeout-path", "sin relay a los 5 s"}}),
    [] (const auto& info) { return std::string (info.param.name); });

// Every "opus/48000/1", even one outside an rtpmap line, becomes /2. The logged byte count is that
// of the text before the rewrite.
TEST (OfferGathering, RewritesEveryMonoOpusMapToStereoAndLogsTheOriginalLength)
{
    LogCapture log;
    std::vector<std::string> uploaded;
    ListenerOffer offer ("L1", [&] (const juce::String&, const std::string& sdp,
                                    const std::vector<std::string>&) { uploaded.push_back (sdp); });
    const std::string mono = "a=rtpmap:111 opus/48000/1\r\na=rtpmap:112 opus/48000/1\r\nx opus/48000/1";

    offer.handleLocalDescription (mono);
    // Completion without any gathered candidates still uploads.
    offer.handleGatheringState (2);

    ASSERT_EQ (uploaded.size(), 1u);
    EXPECT_EQ (uploaded[0], "a=rtpmap:111 opus/48000/2\r\na=rtpmap:112 opus/48000/2\r\nx opus/48000/2");
    EXPECT_EQ (log.countMessage ("WebRTC: onLocalDescription fired for L1 (sdp " +
                                 juce::String (mono.size()) + " bytes)"),
               1);
}

TEST (OfferGathering, UploadsTheCandidatesInGatheringOrderAndLogsOneRelayLine)
{
    LogCapture log;
    std::vector<std::vector<std::string>> uploaded;
    ListenerOffer offer ("L1", [&] (const juce::String&, const std::string&,
                                    const std::vector<std::string>& c) { uploaded.push_back (c); });

    offer.handleLocalDescription (offerSdp);
    offer.handleLocalCandidate (hostCandidate);
    offer.handleLocalCandidate (relayCandidate);
    // A distinct string, uploaded as given. Still, only one "relay candidate obtenido" line is
    // logged, and the summary reports relay=1.
    offer.handleLocalCandidate (relayCandidate + " ");
    // State 1 is only logged, and the repeated state 2 must not cause a second upload.
    offer.handleGatheringState (1);
    offer.handleGatheringState (2);
    offer.handleGatheringState (2);

    ASSERT_EQ (uploaded.size(), 1u);
    EXPECT_EQ (uploaded[0], (std::vector<std::string>{hostCandidate, relayCandidate, relayCandidate + " "}));
    EXPECT_EQ (log.count ("relay candidate obtenido"), 1);
    EXPECT_EQ (log.count ("uploading offer (3 candidates, relay=1)"), 1);
    EXPECT_EQ (log.countMessage ("WebRTC: onGatheringStateChange for L1 state=1"), 1);
}

/** Calls a function when a line containing a text is logged: a foothold inside a code path. */
class LogHook final : public juce::Logger
{
public:
    // Installs itself as JUCE's current logger and puts the previous one back on destruction.
    // Lines logged in between are not forwarded anywhere.
    LogHook (juce::String textToWatch, std::function<void()> action)
        : text (std::move (textToWatch)), onLine (std::move (action)),
          previous (juce::Logger::getCurrentLogger())
    {
        juce::Logger::setCurrentLogger (this);
    }
    ~LogHook() override { juce::Logger::setCurrentLogger (previous); }

protected:
    void logMessage (const juce::String& message) override
    {
        // std::exchange clears onLine before calling it, so the action runs at most once, even if
        // it logs a matching line itself.
        if (message.contains (text) && onLine)
            std::exchange (onLine, nullptr)();
    }

private:
    juce::String text;
    std::function<void()> onLine;
    juce::Logger* previous;
};

class Immediately final : public GatheringWait
{
public:
    // Every wait returns true at once, so the time-out body goes straight to its deadline
    // handling.
    bool waitFor (milliseconds) override { return true; }
};

TEST (OfferGathering, CompletionBetweenTheTimeoutChecksAndItsExchangeUploadsOnce)
{
    int uploads = 0;
    ListenerOffer offer ("L1", [&] (const juce::String&, const std::string&, const std::vector<std::string>&)
                         { ++uploads; });
    offer.handleLocalDescription (offerSdp);
    offer.handleLocalCandidate (relayCandidate);

    // The time-out path logs its summary after deciding to go on and before claiming the upload: gathering
    // completes exactly there.
    LogHook hook (juce::String::fromUTF8 ("plazo de recolección agotado"),
                  [&] { offer.handleGatheringState (2); });
    Immediately wait;
    // The relay candidate lets the time-out decide to upload, and the hooked completion runs on
    // this same thread in the middle of that path. Exactly one upload must result.
    offer.runGatheringTimeout (wait);

    EXPECT_EQ (uploads, 1);
    EXPECT_TRUE (offer.isOfferUploaded());
}

TEST (OfferGathering, RacingCompletionAndTimeoutOnRealThreadsUploadOnce)
{
    // 200 rounds vary how the time-out thread and the completion on this thread interleave.
    for (int round = 0; round < 200; ++round)
    {
        // Atomic because the upload may run on either thread.
        std::atomic<int> uploads{0};
        ListenerOffer offer ("L1", [&] (const juce::String&, const std::string&,
                                        const std::vector<std::string>&) { ++uploads; });
        offer.handleLocalDescription (offerSdp);
        offer.handleLocalCandidate (relayCandidate);

        Immediately wait;
        std::thread timeout ([&] { offer.runGatheringTimeout (wait); });
        offer.handleGatheringState (2);
        timeout.join();

        ASSERT_EQ (uploads.load(), 1) << "round " << round;
    }
}
} // namespace
