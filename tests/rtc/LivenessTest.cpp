// The rule that keeps a connected peer alive: everything it sends counts, its ICE checks as much as its RTCP,
// so that random loss of the kind browsers ride out never gives a healthy peer up, while a peer that is gone
// is given up within the consent time-out. Driven by an injected clock: hours of traffic in milliseconds.

#include "liveness.hpp"

#include <gtest/gtest.h>

#include <random>

namespace
{
using namespace std::chrono_literals;
using rtc::impl::PeerLiveness;
using Verdict = PeerLiveness::Verdict;
using Clock = std::chrono::steady_clock;

constexpr auto disconnectAfter = 12s;
constexpr auto failAfter = 30s;
const Clock::time_point start{1h};

TEST (PeerLiveness, SilenceMakesAPeerDisconnectedThenFailedForGood)
{
    struct Case
    {
        std::chrono::milliseconds silence;
        Verdict expected;
    };
    for (const auto& [silence, expected] :
         {Case{0ms, Verdict::Alive}, Case{11'999ms, Verdict::Alive}, Case{12'000ms, Verdict::Disconnected},
          Case{29'999ms, Verdict::Disconnected}, Case{30'000ms, Verdict::Failed}})
    {
        PeerLiveness liveness (disconnectAfter, failAfter);
        liveness.heard (start);
        EXPECT_EQ (liveness.verdict (start + silence), expected) << silence.count() << " ms";
    }

    PeerLiveness liveness (disconnectAfter, failAfter);
    liveness.heard (start);
    ASSERT_EQ (liveness.verdict (start + 20s), Verdict::Disconnected);
    liveness.heard (start + 21s);
    EXPECT_EQ (liveness.verdict (start + 21s), Verdict::Alive)
        << "a disconnected peer that is heard recovers";
    EXPECT_EQ (liveness.verdict (start + 51s), Verdict::Failed);
    liveness.heard (start + 52s);
    EXPECT_EQ (liveness.verdict (start + 52s), Verdict::Failed) << "a failed peer stays failed";
}

TEST (PeerLiveness, AnOlderTimeHeardLateChangesNothing)
{
    PeerLiveness liveness (disconnectAfter, failAfter);
    liveness.heard (start + 10s);
    liveness.heard (start);
    EXPECT_EQ (liveness.verdict (start + 21s), Verdict::Alive);
}

/** A receive-only browser's traffic on the selected pair: an ICE check every 2.5 s and an RTCP receiver
   report every 2.5 to 7.5 s, each datagram lost with the given chance. Counts what the rule makes of it,
   checked every 500 ms as the connection does. */
struct Outcome
{
    int disconnects = 0;
    bool failed = false;
};

Outcome runBrowserTraffic (double lossChance, bool countIceChecks, std::chrono::seconds duration,
                           unsigned seed)
{
    std::mt19937 random (seed);
    std::bernoulli_distribution lost (lossChance);
    std::uniform_int_distribution<int> reportGapMs (2500, 7500);
    PeerLiveness liveness (disconnectAfter, failAfter);
    liveness.heard (start);

    Outcome outcome;
    auto nextCheck = start + 2500ms;
    auto nextReport = start + std::chrono::milliseconds (reportGapMs (random));
    bool disconnected = false;
    for (auto now = start; now < start + duration; now += 500ms)
    {
        for (; nextCheck <= now; nextCheck += 2500ms)
            if (countIceChecks && ! lost (random))
                liveness.heard (nextCheck);
        for (; nextReport <= now; nextReport += std::chrono::milliseconds (reportGapMs (random)))
            if (! lost (random))
                liveness.heard (nextReport);
        const auto verdict = liveness.verdict (now);
        if (verdict == Verdict::Failed)
        {
            outcome.failed = true;
            break;
        }
        const bool nowDisconnected = verdict == Verdict::Disconnected;
        outcome.disconnects += nowDisconnected && ! disconnected ? 1 : 0;
        disconnected = nowDisconnected;
    }
    return outcome;
}

TEST (PeerLiveness, ABrowserOnALossyNetworkIsNeverGivenUp)
{
    for (const double loss : {0.05, 0.20})
        for (unsigned seed = 1; seed <= 4; ++seed)
        {
            const auto outcome = runBrowserTraffic (loss, true, 4h, seed);
            EXPECT_FALSE (outcome.failed) << loss << " loss, seed " << seed;
            if (loss <= 0.05)
            {
                EXPECT_EQ (outcome.disconnects, 0) << "seed " << seed;
            }
        }
}

TEST (PeerLiveness, CountingOnlyReceiverReportsWouldDropThatBrowser)
{
    // The fault this rule mends: RTCP alone leaves gaps that cross the threshold on the same networks.
    int disconnects = 0;
    for (unsigned seed = 1; seed <= 4; ++seed)
        disconnects += runBrowserTraffic (0.05, false, 4h, seed).disconnects;
    EXPECT_GT (disconnects, 0);
}

TEST (PeerLiveness, APeerThatFallsSilentIsGivenUpWithinTheConsentTimeOut)
{
    PeerLiveness liveness (disconnectAfter, failAfter);
    liveness.heard (start);
    const auto lastHeard = start + 7s;
    liveness.heard (lastHeard);
    auto now = lastHeard;
    while (liveness.verdict (now) != Verdict::Failed)
        now += 500ms;
    EXPECT_EQ (now - lastHeard, failAfter);
}
} // namespace
