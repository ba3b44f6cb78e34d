/*
 * Tests the session store through its common Store interface, running each parameterised test once
 * against the in-memory SessionStore and once against RedisStore on the shared Redis test server,
 * which is emptied first. A fixture builds the store with a manual clock that the tests move, a
 * counting random source and small limits. It also offers helpers that issue control tokens, join
 * listeners, store offers and read one listener's row from the holder's table. The first block
 * covers holding and taking over a studio id, token checks, the offer, answer and listening
 * exchange, listener keys, expiry and caps. A second block covers odd ids, simultaneous admission
 * through two stores or two threads, a Redis outage, a stalled process, address keys, per-address
 * shares and the stored description budget.
 */
#include "SessionStore.h"
#include "Ids.h"
#include "RedisStore.h"
#include "RedisTestServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

using namespace orvane::service;
using namespace orvane::service::testing;

namespace
{
/** Distinct, predictable bytes, so that ids and tokens differ without depending on the system generator. */
class CountingRandom final : public RandomSource
{
public:
    // Writes next*37+11 cut to one byte, counting on across calls. Because 37 is odd, any 256
    // consecutive bytes take each byte value once, so successive draws differ and every run
    // produces the same ones.
    void fill (std::span<unsigned char> bytes) override
    {
        for (auto& byte : bytes)
            byte = static_cast<unsigned char> (next++ * 37 + 11);
    }

private:
    // Kept across fills, so each draw of ids or tokens continues where the previous draw stopped.
    unsigned next = 0;
};

constexpr const char* studio = "0f8e7d6c-5b4a-3928-1706-f5e4d3c2b1a0";
constexpr const char* machineA = "192.0.2.10";
constexpr const char* machineB = "198.51.100.7";
constexpr const char* pageAddress = "203.0.113.5";

// Small enough that caps are reached in a few steps: three sessions and two listeners per session.
// A listener lapses after 30,000 ms of silence and a holder's hold after 120,000 ms; the timing
// tests below hit both limits to the millisecond.
StoreLimits smallLimits()
{
    StoreLimits limits;
    limits.maxSessions = 3;
    limits.maxListenersPerSession = 2;
    limits.listenerTimeoutMs = 30'000;
    limits.holderTimeoutMs = 120'000;
    return limits;
}

/** The store under test: in memory, or in Redis (the shared test server, emptied first). */
std::unique_ptr<Store> makeStore (StoreKind kind, std::unique_ptr<RedisClient>& redis, const Clock& clock,
                                  RandomSource& random, StoreLimits limits)
{
    if (kind == StoreKind::Memory)
        return std::make_unique<SessionStore> (clock, random, limits);
    // Empties the shared server so that keys left by an earlier test, or by the other parameter,
    // cannot show up in this one.
    RedisServer::shared().flush();
    // The caller owns the client through redis. The fixtures declare it before the store, so it is
    // destroyed after the store.
    redis = std::make_unique<RedisClient> (*RedisTarget::parse (RedisServer::shared().url()));
    return std::make_unique<RedisStore> (*redis, clock, random, limits);
}

// Members initialise in declaration order, and the makeStore call in owned's initialiser reads
// clock, random and redis, so those three must stay above it.
struct StoreTest : ::testing::TestWithParam<StoreKind>
{
    ManualClock clock;
    CountingRandom random;
    std::unique_ptr<RedisClient> redis;
    std::unique_ptr<Store> owned = makeStore (GetParam(), redis, clock, random, smallLimits());
    Store& store = *owned;

    // Returns the token from a successful issue. On failure it records the failed expectation and
    // returns whatever value the Outcome carries.
    std::string tokenFor (const char* address, const char* id = studio)
    {
        auto issued = store.issueControlToken (id, address);
        EXPECT_TRUE (issued.ok());
        return issued.value;
    }

    JoinedListener joinListener (const char* id = studio)
    {
        // Every listener in this fixture joins from the one page address, so per-address limits
        // from smallLimits' defaults apply to all of them alike.
        auto joined = store.join (id, pageAddress);
        EXPECT_TRUE (joined.ok());
        return joined.value;
    }

    /** A listener that has an offer, for the given session holder. */
    std::uint64_t offerTo (const JoinedListener& listener, const char* address = machineA, int bufferMs = 0)
    {
        // Offers with an empty token from the given address. It then reads the offer's sequence
        // number back through the page's view, which is the number an answer must quote.
        EXPECT_TRUE (store
                         .storeOffer (studio, listener.listenerId, {}, address,
                                      {"v=0 offer", {"a=candidate:1"}}, bufferMs)
                         .ok());
        return store.visit (studio, listener.listenerId, listener.listenerKey).value.offerSeq;
    }

    // Reading the table counts as the holder's poll. Calling this from another machine can
    // therefore claim a lapsed session or be refused, as the takeover tests rely on.
    ListenerStatus row (const std::string& listenerId, const char* address = machineA)
    {
        auto table = store.listenerTable (studio, {}, address);
        EXPECT_TRUE (table.ok());
        for (const auto& entry : table.value.listeners)
            if (entry.listenerId == listenerId)
                return entry;
        // Adds a failure but returns an empty row, so the rest of the test goes on seeing false
        // flags rather than crashing.
        ADD_FAILURE() << "listener " << listenerId << " is not in the table";
        return {};
    }
};
} // namespace

TEST_P (StoreTest, IssuesTokensAndIdsOfTheDocumentedShapes)
{
    const auto token = tokenFor (machineA);
    const auto listener = joinListener();
    EXPECT_TRUE (isValidSecret (token));
    EXPECT_TRUE (isValidListenerId (listener.listenerId));
    EXPECT_TRUE (isValidSecret (listener.listenerKey));
    // A second issue from the same machine draws fresh random bytes, so the token differs from the
    // first.
    EXPECT_NE (token, tokenFor (machineA));
}

TEST_P (StoreTest, AnotherMachineIsRefusedWhileTheHolderStreams)
{
    tokenFor (machineA);
    // While machineA holds the session, machineB can neither get a token nor poll the table; both
    // calls read SessionInUse.
    EXPECT_EQ (store.issueControlToken (studio, machineB).error, StoreError::SessionInUse);
    EXPECT_EQ (store.listenerTable (studio, {}, machineB).error, StoreError::SessionInUse);
    EXPECT_TRUE (store.listenerTable (studio, {}, machineA).ok());

    // Polling keeps the hold for as long as the holder polls, however long the session runs.
    for (int minute = 0; minute < 300; ++minute)
    {
        // Sixty seconds between polls is under the 120-second hold, so each poll renews it. The
        // 300 rounds cover five hours of clock, and machineB stays refused throughout.
        clock.advanceSeconds (60);
        ASSERT_TRUE (store.listenerTable (studio, {}, machineA).ok());
        ASSERT_EQ (store.issueControlToken (studio, machineB).error, StoreError::SessionInUse);
    }
}

TEST_P (StoreTest, AnotherMachineTakesOverOnceTheHolderFallsSilent)
{
    tokenFor (machineA);
    // 119,999 ms of silence still holds the session. One more millisecond reaches 120,000, the
    // hold lapses, machineB claims it, and machineA becomes the refused one.
    clock.advanceMillis (119'999);
    EXPECT_EQ (store.listenerTable (studio, {}, machineB).error, StoreError::SessionInUse);
    clock.advanceMillis (1);
    EXPECT_TRUE (store.issueControlToken (studio, machineB).ok());
    EXPECT_EQ (store.listenerTable (studio, {}, machineA).error, StoreError::SessionInUse);
}

TEST_P (StoreTest, ChecksTheSessionTokenOfEveryRequestThatCarriesOne)
{
    const auto token = tokenFor (machineA);
    // A token of the right shape that was never issued.
    const auto other = std::string (64, 'a');
    struct Case
    {
        const char* name;
        std::string token;
        const char* address;
        StoreError expected;
    };
    // The outcomes show the order of checks. An empty token reads MissingToken. From the holder's
    // machine a wrong token reads InvalidToken. From another machine the address answers first, so
    // the same wrong token reads SessionInUse.
    const Case cases[] = {
        {"no header", "", machineA, StoreError::MissingToken},
        {"wrong token from the holder's machine", other, machineA, StoreError::InvalidToken},
        {"wrong token from another machine", other, machineB, StoreError::SessionInUse},
        {"the holder's token", token, machineA, StoreError::None},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Both calls that carry a token must give the same verdict in each case.
        EXPECT_EQ (store.reportSession (studio, c.token, c.address, {200, "1.0.21", "Reaper"}).error,
                   c.expected);
        EXPECT_EQ (store.setPaused (studio, c.token, c.address, true).error, c.expected);
    }
    // A stranger's end request is refused and leaves the hold with machineA.
    EXPECT_EQ (store.endSession (studio, other, machineB).error, StoreError::SessionInUse);
    EXPECT_TRUE (store.isHeldBy (studio, machineA));
}

TEST_P (StoreTest, TheTokenFollowsTheHolderToANewAddress)
{
    const auto token = tokenFor (machineA);
    // A valid token presented from machineB moves the hold there. Afterwards machineB's poll
    // succeeds and machineA's is refused.
    EXPECT_TRUE (store.setPaused (studio, token, machineB, false).ok());
    EXPECT_TRUE (store.listenerTable (studio, {}, machineB).ok());
    EXPECT_EQ (store.listenerTable (studio, {}, machineA).error, StoreError::SessionInUse);
}

TEST_P (StoreTest, AMachineThatClaimedByPollingMayPresentItsTokenLater)
{
    // The control token was issued before a restart of the service, which forgot it; the plug-in keeps
    // polling.
    ASSERT_TRUE (store.listenerTable (studio, {}, machineA).ok());
    const std::string token (64, 'b');
    // The session is held by polling alone, so it has no token. A well-shaped token this store
    // never issued is refused from another address but accepted from the holder's. After that, a
    // different token from the holder reads InvalidToken.
    EXPECT_EQ (store.setPaused (studio, token, machineB, true).error, StoreError::SessionInUse);
    EXPECT_TRUE (store.setPaused (studio, token, machineA, true).ok());
    EXPECT_EQ (store.setPaused (studio, std::string (64, 'c'), machineA, false).error,
               StoreError::InvalidToken);
}

TEST_P (StoreTest, CarriesOfferAnswerAndListeningBetweenPluginAndPage)
{
    tokenFor (machineA);
    const auto listener = joinListener();
    EXPECT_FALSE (row (listener.listenerId).hasOffer);

    // The 350 ms buffer travels with the offer and appears in the page's view together with the
    // sdp and candidates.
    const auto seq = offerTo (listener, machineA, 350);
    auto view = store.visit (studio, listener.listenerId, listener.listenerKey).value;
    ASSERT_TRUE (view.pendingOffer.has_value());
    EXPECT_EQ (view.pendingOffer->sdp, "v=0 offer");
    EXPECT_EQ (view.pendingOffer->candidates, std::vector<std::string>{"a=candidate:1"});
    EXPECT_EQ (view.bufferMs, 350);
    EXPECT_TRUE (row (listener.listenerId).hasOffer);
    // Until the page answers, the holder's read of the answer reports NoAnswer.
    EXPECT_EQ (store.answerOf (studio, listener.listenerId, {}, machineA).error, StoreError::NoAnswer);

    // The answer must quote the current offer's seq. Storing it removes the pending offer from the
    // page's view and sets hasAnswer in the holder's row, while listening stays false until the
    // page reports it.
    ASSERT_TRUE (store
                     .storeAnswer (studio, listener.listenerId, listener.listenerKey, seq,
                                   {"v=0 answer", {"candidate:2"}})
                     .ok());
    EXPECT_FALSE (
        store.visit (studio, listener.listenerId, listener.listenerKey).value.pendingOffer.has_value());
    auto answered = row (listener.listenerId);
    EXPECT_TRUE (answered.hasAnswer);
    EXPECT_FALSE (answered.listening);
    auto answer = store.answerOf (studio, listener.listenerId, {}, machineA);
    ASSERT_TRUE (answer.ok());
    EXPECT_EQ (answer.value.sdp, "v=0 answer");
    EXPECT_EQ (answer.value.candidates, std::vector<std::string>{"candidate:2"});

    ASSERT_TRUE (store.setListening (studio, listener.listenerId, listener.listenerKey, true).ok());
    EXPECT_TRUE (row (listener.listenerId).listening);
}

TEST_P (StoreTest, RefusesAnswersToNoOfferOrToAReplacedOne)
{
    tokenFor (machineA);
    const auto listener = joinListener();
    // Quoting seq 1 before any offer exists reads NoOffer.
    EXPECT_EQ (store.storeAnswer (studio, listener.listenerId, listener.listenerKey, 1, {"v=0", {}}).error,
               StoreError::NoOffer);
    const auto first = offerTo (listener);
    const auto second = offerTo (listener);
    // Each offer takes a new sequence number. An answer quoting the first is refused as
    // OfferSuperseded, and only the latest can be answered.
    EXPECT_NE (first, second);
    EXPECT_EQ (
        store.storeAnswer (studio, listener.listenerId, listener.listenerKey, first, {"v=0", {}}).error,
        StoreError::OfferSuperseded);
    EXPECT_TRUE (
        store.storeAnswer (studio, listener.listenerId, listener.listenerKey, second, {"v=0", {}}).ok());
}

TEST_P (StoreTest, ANewOfferClearsTheEarlierAnswerAndListening)
{
    tokenFor (machineA);
    const auto listener = joinListener();
    const auto seq = offerTo (listener);
    store.storeAnswer (studio, listener.listenerId, listener.listenerKey, seq, {"v=0", {}});
    store.setListening (studio, listener.listenerId, listener.listenerKey, true);
    // A fresh offer resets the row: hasOffer is true again, and hasAnswer and listening are both
    // back to false.
    offerTo (listener);
    const auto status = row (listener.listenerId);
    EXPECT_TRUE (status.hasOffer);
    EXPECT_FALSE (status.hasAnswer);
    EXPECT_FALSE (status.listening);
}

TEST_P (StoreTest, AuthenticatesListenerPagesByTheirKey)
{
    const auto listener = joinListener();
    const auto other = joinListener();
    // Two listeners of one session: one listener's key proves nothing for the other in visit,
    // setListening or leave, and an empty key fails the same way.
    EXPECT_EQ (store.visit (studio, listener.listenerId, other.listenerKey).error,
               StoreError::InvalidListenerKey);
    EXPECT_EQ (store.setListening (studio, listener.listenerId, "", true).error,
               StoreError::InvalidListenerKey);
    EXPECT_EQ (store.leave (studio, listener.listenerId, other.listenerKey).error,
               StoreError::InvalidListenerKey);
    // An unknown listener id and an unknown studio id both read ListenerNotFound, not a key error.
    EXPECT_EQ (store.visit (studio, std::string (32, '0'), listener.listenerKey).error,
               StoreError::ListenerNotFound);
    EXPECT_EQ (store.visit ("ffffffff-0000", listener.listenerId, listener.listenerKey).error,
               StoreError::ListenerNotFound);
    // isListener gives the same key check as a yes or no.
    EXPECT_TRUE (store.isListener (studio, listener.listenerId, listener.listenerKey));
    EXPECT_FALSE (store.isListener (studio, listener.listenerId, other.listenerKey));
}

TEST_P (StoreTest, ANewControlTokenMakesEveryListenerWaitForAFreshOffer)
{
    // A plug-in restarted after a crash polls with no memory of whom it announced: a listener still showing
    // the old offer would never be announced again.
    const auto token = tokenFor (machineA);
    const auto listener = joinListener();
    offerTo (listener);
    // Pausing before the second token shows that the new token also clears the paused flag.
    store.setPaused (studio, token, machineA, true);
    // A second token from the same machine resets every listener: no offer, offerSeq back to 0,
    // and the session no longer paused.
    tokenFor (machineA);
    EXPECT_FALSE (row (listener.listenerId).hasOffer);
    EXPECT_EQ (store.visit (studio, listener.listenerId, listener.listenerKey).value.offerSeq, 0u);
    EXPECT_FALSE (store.listenerTable (studio, {}, machineA).value.paused);
}

TEST_P (StoreTest, AMachineTakingOverDoesNotInheritTheOldOffers)
{
    tokenFor (machineA);
    const auto listener = joinListener();
    offerTo (listener);
    for (int i = 0; i < 7; ++i)
    {
        // Seven 20-second steps. The listener's visits keep it alive, since 20 s is under 30 s,
        // while the holder falls silent for 140 s and loses its hold past 120 s. machineB's poll
        // then claims the session and finds no offer.
        clock.advanceSeconds (20);
        ASSERT_TRUE (store.visit (studio, listener.listenerId, listener.listenerKey).ok());
    }
    EXPECT_FALSE (row (listener.listenerId, machineB).hasOffer);
}

TEST_P (StoreTest, EndingASessionLeavesItsListenersWaitingForTheNextOne)
{
    const auto token = tokenFor (machineA);
    const auto listener = joinListener();
    offerTo (listener);
    // Ending with the valid token keeps the listener but resets it to Offline with offerSeq 0, and
    // releases the hold.
    ASSERT_TRUE (store.endSession (studio, token, machineA).ok());

    const auto view = store.visit (studio, listener.listenerId, listener.listenerKey).value;
    EXPECT_EQ (view.state, SessionState::Offline);
    EXPECT_EQ (view.offerSeq, 0u);
    EXPECT_FALSE (store.isHeldBy (studio, machineA));
    // Another machine may stream the id at once, and finds the listener waiting without an offer.
    EXPECT_FALSE (row (listener.listenerId, machineB).hasOffer);
}

TEST_P (StoreTest, EndingASessionWithoutListenersForgetsIt)
{
    const auto token = tokenFor (machineA);
    // With no listeners the session is dropped at once. A second end with the same token still
    // reports success.
    ASSERT_TRUE (store.endSession (studio, token, machineA).ok());
    EXPECT_EQ (store.sessionCount(), 0u);
    EXPECT_TRUE (store.endSession (studio, token, machineA).ok()) << "a repeated DELETE is harmless";
}

TEST_P (StoreTest, ShowsLivePausedAndOfflineToListeners)
{
    const auto listener = joinListener();
    // Reads the session state as the listener's page sees it.
    auto state = [&] { return store.visit (studio, listener.listenerId, listener.listenerKey).value.state; };
    EXPECT_EQ (state(), SessionState::Offline);
    const auto token = tokenFor (machineA);
    EXPECT_EQ (state(), SessionState::Live);
    store.setPaused (studio, token, machineA, true);
    EXPECT_EQ (state(), SessionState::Paused);
    EXPECT_TRUE (store.listenerTable (studio, {}, machineA).value.paused);
    store.setPaused (studio, token, machineA, false);
    EXPECT_EQ (state(), SessionState::Live);
    clock.advanceSeconds (120);
    EXPECT_EQ (state(), SessionState::Offline) << "a plug-in that stopped polling no longer streams";
}

TEST_P (StoreTest, ListenersTellTheBufferToUse)
{
    const auto listener = joinListener();
    const auto token = tokenFor (machineA);
    // The reported 500 ms applies until an offer carries its own 60 ms, which then takes
    // precedence in the page's view.
    store.reportSession (studio, token, machineA, {500, "1.0.21", "Live"});
    EXPECT_EQ (store.visit (studio, listener.listenerId, listener.listenerKey).value.bufferMs, 500);
    offerTo (listener, machineA, 60);
    EXPECT_EQ (store.visit (studio, listener.listenerId, listener.listenerKey).value.bufferMs, 60);
}

TEST_P (StoreTest, ListenersThatStopPollingExpire)
{
    tokenFor (machineA);
    const auto quiet = joinListener();
    const auto polling = joinListener();
    for (int i = 0; i < 3; ++i)
    {
        // The polling listener visits every 15 s. The quiet one has been silent for 45 s, past 30
        // s, so it is gone from both visits and the holder's table.
        clock.advanceSeconds (15);
        ASSERT_TRUE (store.visit (studio, polling.listenerId, polling.listenerKey).ok());
    }
    EXPECT_EQ (store.visit (studio, quiet.listenerId, quiet.listenerKey).error, StoreError::ListenerNotFound);
    const auto table = store.listenerTable (studio, {}, machineA).value;
    ASSERT_EQ (table.listeners.size(), 1u);
    EXPECT_EQ (table.listeners[0].listenerId, polling.listenerId);
}

TEST_P (StoreTest, CapsListenersPerSession)
{
    const auto first = joinListener();
    joinListener();
    // With two seats per session a third join reads SessionFull, and leaving frees a seat. After
    // 30 s the two remaining listeners have lapsed without any sweep, so a new join is admitted.
    EXPECT_EQ (store.join (studio, pageAddress).error, StoreError::SessionFull);
    ASSERT_TRUE (store.leave (studio, first.listenerId, first.listenerKey).ok());
    EXPECT_TRUE (store.join (studio, pageAddress).ok());
    clock.advanceSeconds (30);
    EXPECT_TRUE (store.join (studio, pageAddress).ok()) << "expired listeners free their places";
}

TEST_P (StoreTest, CapsSessionsAndFreesPlacesAsTheyExpire)
{
    // Four ids against a cap of three sessions.
    const char* ids[] = {"aaaaaaaa-1", "bbbbbbbb-2", "cccccccc-3", "dddddddd-4"};
    tokenFor (machineA, ids[0]);
    joinListener (ids[1]);
    // machineB claims ids[2] by polling, which fills the third place.
    ASSERT_TRUE (store.listenerTable (ids[2], {}, machineB).ok());
    // Each way of opening a fourth session (polling, joining, asking for a token) reads
    // ServiceUnavailable. Sessions that are already open keep working.
    EXPECT_EQ (store.listenerTable (ids[3], {}, machineB).error, StoreError::ServiceUnavailable);
    EXPECT_EQ (store.join (ids[3], pageAddress).error, StoreError::ServiceUnavailable);
    EXPECT_EQ (store.issueControlToken (ids[3], machineB).error, StoreError::ServiceUnavailable);
    EXPECT_TRUE (store.listenerTable (ids[0], {}, machineA).ok()) << "existing sessions still work";

    clock.advanceSeconds (30); // the listener of ids[1] expires, the holders do not
    // ids[3] takes the place of ids[1], whose only listener lapsed at 30 s without a sweep. The
    // two holders last 120 s, so the count stays at three: ids[0], ids[2] and ids[3].
    EXPECT_TRUE (store.join (ids[3], pageAddress).ok());
    EXPECT_EQ (store.sessionCount(), 3u);
}

TEST_P (StoreTest, RemoveExpiredKeepsOnlySessionsWithAHolderOrListeners)
{
    tokenFor (machineA, "aaaaaaaa-1");
    joinListener ("bbbbbbbb-2");
    // At 60 s the listener (30 s limit) has lapsed but the holder (120 s) has not, so the sweep
    // keeps one session and no listeners. At 120 s in all the hold lapses too, and nothing
    // remains.
    clock.advanceSeconds (60);
    store.removeExpired();
    EXPECT_EQ (store.sessionCount(), 1u);
    EXPECT_EQ (store.listenerCount(), 0u);
    clock.advanceSeconds (60);
    store.removeExpired();
    EXPECT_EQ (store.sessionCount(), 0u);
}

TEST_P (StoreTest, ThePluginDropsAListenerAndOnlyTheHolderMay)
{
    tokenFor (machineA);
    const auto listener = joinListener();
    // Only the holder may drop a listener, offer to it or read its answer; machineB's attempts
    // read SessionInUse.
    EXPECT_EQ (store.dropListener (studio, listener.listenerId, {}, machineB).error,
               StoreError::SessionInUse);
    EXPECT_EQ (store.storeOffer (studio, listener.listenerId, {}, machineB, {"v=0", {}}, 0).error,
               StoreError::SessionInUse);
    EXPECT_EQ (store.answerOf (studio, listener.listenerId, {}, machineB).error, StoreError::SessionInUse);
    ASSERT_TRUE (store.dropListener (studio, listener.listenerId, {}, machineA).ok());
    EXPECT_EQ (store.visit (studio, listener.listenerId, listener.listenerKey).error,
               StoreError::ListenerNotFound);
    // A second drop, and an offer under an unknown studio id, both read ListenerNotFound.
    EXPECT_EQ (store.dropListener (studio, listener.listenerId, {}, machineA).error,
               StoreError::ListenerNotFound);
    EXPECT_EQ (store.storeOffer ("eeeeeeee-5", listener.listenerId, {}, machineA, {"v=0", {}}, 0).error,
               StoreError::ListenerNotFound);
}

TEST_P (StoreTest, ListsListenersInTheOrderTheyJoined)
{
    const auto first = joinListener();
    const auto second = joinListener();
    // Rows appear in join order.
    const auto table = store.listenerTable (studio, {}, machineA).value;
    ASSERT_EQ (table.listeners.size(), 2u);
    EXPECT_EQ (table.listeners[0].listenerId, first.listenerId);
    EXPECT_EQ (table.listeners[1].listenerId, second.listenerId);
}

// Runs every StoreTest once per store kind, with test names made by storeName.
INSTANTIATE_TEST_SUITE_P (Stores, StoreTest, ::testing::Values (StoreKind::Memory, StoreKind::Redis),
                          storeName);

//=======================================================================================================//
// What the shared store adds: strange input, several instances at once, and Redis going away.

TEST_P (StoreTest, StrangeIdsAndKeysNeverReachAnotherSession)
{
    // Ids and keys that mean something to Redis's protocol, its key patterns or its hash tags, and one far
    // longer than any key should be.
    const std::vector<std::string> ids{"a b",
                                       "a\nb",
                                       "*",
                                       "{x}",
                                       "}{",
                                       "sessions",
                                       "session:{*}",
                                       std::string (100'000, 'x'),
                                       studio + std::string (" "),
                                       std::string ("\r\n*1\r\n$8\r\nFLUSHALL\r\n")};
    // A second store with default limits so that all the odd ids fit. It has its own random source
    // and, for Redis, its own client, but shares the fixture's clock. Building it flushes the
    // shared server again, and the fixture's store has written nothing yet.
    std::unique_ptr<RedisClient> wide;
    CountingRandom wideRandom;
    StoreLimits roomy;
    auto big = makeStore (GetParam(), wide, clock, wideRandom, roomy);

    std::vector<JoinedListener> listeners;
    for (const auto& id : ids)
    {
        SCOPED_TRACE (id.substr (0, 40));
        // Each odd id gets a holder on machineA and one listener.
        ASSERT_TRUE (big->issueControlToken (id, machineA).ok());
        auto joined = big->join (id, pageAddress);
        ASSERT_TRUE (joined.ok());
        listeners.push_back (joined.value);
    }
    // The plain studio id is untouched by all of them: another machine may take it.
    EXPECT_TRUE (big->issueControlToken (studio, machineB).ok());
    // Ten odd ids plus the plain studio id make eleven sessions.
    EXPECT_EQ (big->sessionCount(), ids.size() + 1);

    for (std::size_t i = 0; i < ids.size(); ++i)
    {
        SCOPED_TRACE (ids[i].substr (0, 40));
        const auto& mine = listeners[i];
        // The neighbouring listener, wrapping so that the last id checks the first one's listener,
        // must not be found under this id.
        const auto& other = listeners[(i + 1) % ids.size()];
        EXPECT_TRUE (big->visit (ids[i], mine.listenerId, mine.listenerKey).ok());
        EXPECT_EQ (big->visit (ids[i], other.listenerId, other.listenerKey).error,
                   StoreError::ListenerNotFound);
        const auto table = big->listenerTable (ids[i], {}, machineA);
        ASSERT_TRUE (table.ok());
        // Each table lists exactly one listener, its own.
        ASSERT_EQ (table.value.listeners.size(), 1u);
        EXPECT_EQ (table.value.listeners[0].listenerId, mine.listenerId);
    }

    // Listener ids and keys of the same kinds find nothing and prove nothing.
    const auto& first = listeners.front();
    for (const std::string& odd :
         std::vector<std::string>{"*", "", "{x}", "a\nb", std::string (100'000, 'y')})
    {
        // Each odd string used as a listener id reads ListenerNotFound, used as a key reads
        // InvalidListenerKey, and proves nothing through isListener.
        EXPECT_EQ (big->visit (ids[0], odd, first.listenerKey).error, StoreError::ListenerNotFound);
        EXPECT_EQ (big->visit (ids[0], first.listenerId, odd).error, StoreError::InvalidListenerKey);
        EXPECT_FALSE (big->isListener (ids[0], first.listenerId, odd));
        EXPECT_EQ (big->storeOffer (ids[0], odd, {}, machineA, {"v=0", {}}, 0).error,
                   StoreError::ListenerNotFound);
    }
    // A listener id extended with commas, numbers and the real key is not taken for the real
    // listener.
    EXPECT_EQ (
        big->visit (ids[0], first.listenerId + ",0,0,0,0,1," + first.listenerKey, first.listenerKey).error,
        StoreError::ListenerNotFound);

    if (GetParam() == StoreKind::Redis)
    {
        // Every key in Redis has one of the store's own shapes, named by a digest, never by the id.
        auto keys = wide->command ({"KEYS", "*"});
        ASSERT_TRUE (keys.has_value());
        // Accepts the six fixed names, or "orvane:session:{" followed by 64 characters that pass
        // isValidSecret, then "}", then nothing or one of three suffixes. The head is 16
        // characters long, so the brace must sit at index 80 and the key must be at least 81
        // characters long.
        const auto ownShape = [] (std::string_view key)
        {
            for (std::string_view own : {"orvane:sessions", "orvane:epoch", "orvane:offer-seq",
                                         "orvane:sdp-bytes", "orvane:origins", "orvane:page-origins"})
                if (key == own)
                    return true;
            constexpr std::string_view head = "orvane:session:{";
            if (! key.starts_with (head) || key.size() < head.size() + 65 || key[head.size() + 64] != '}')
                return false;
            const auto tail = key.substr (head.size() + 65);
            return isValidSecret (key.substr (head.size(), 64)) &&
                   (tail.empty() || tail == ":listeners" || tail == ":offers" || tail == ":answers");
        };
        for (const auto& key : keys->elements)
            EXPECT_TRUE (ownShape (key.text)) << key.text.substr (0, 80);
    }
}

TEST_P (StoreTest, OfManyAdmittedAtOnceOnlyTheCapGetsIn)
{
    // Two instances of the service (with Redis, two stores on their own connections; in memory, one store
    // shared by two threads) admit the 8th and the 9th listener, and claim one studio id for two machines,
    // at the same moment, round after round.
    StoreLimits limits;
    // A large holderless cap lets fifty rounds of new sessions from one page address all be
    // admitted. Eight listeners per address make the ninth join the one that is refused.
    limits.maxHolderlessSessionsPerAddress = 1000;
    limits.maxListenersPerAddress = 8;
    std::unique_ptr<RedisClient> redisA, redisB;
    CountingRandom randomA, randomB;
    auto first = makeStore (GetParam(), redisA, clock, randomA, limits);
    std::unique_ptr<Store> secondOwned;
    if (GetParam() == StoreKind::Redis)
    {
        redisB = std::make_unique<RedisClient> (*RedisTarget::parse (RedisServer::shared().url()));
        // With Redis the second store has its own connection; in memory, second below names the
        // first store itself.
        secondOwned = std::make_unique<RedisStore> (*redisB, clock, randomB, limits);
    }
    Store& second = secondOwned ? *secondOwned : *first;

    constexpr int rounds = 50;
    for (int round = 0; round < rounds; ++round)
    {
        // A new id each round, so listeners from earlier rounds do not count.
        const std::string id = "race-" + std::to_string (round) + "-0000";
        // Seven joins leave exactly one of the address's eight seats.
        for (int i = 0; i < 7; ++i)
            ASSERT_TRUE (first->join (id, pageAddress).ok());

        std::atomic<int> ready{0};
        StoreError joinA{}, joinB{}, claimA{}, claimB{};
        // A spin barrier: each thread counts itself in and yields until both have arrived, so the
        // two calls start as close together as possible.
        auto together = [&] (auto work)
        {
            ++ready;
            while (ready.load() < 2)
                std::this_thread::yield();
            work();
        };
        std::thread a ([&] { together ([&] { joinA = first->join (id, pageAddress).error; }); });
        std::thread b ([&] { together ([&] { joinB = second.join (id, pageAddress).error; }); });
        a.join();
        b.join();
        // Exactly one of the two simultaneous joins takes the eighth seat; the other reads
        // SessionFull.
        EXPECT_EQ ((joinA == StoreError::None) + (joinB == StoreError::None), 1) << "round " << round;
        EXPECT_EQ ((joinA == StoreError::SessionFull) + (joinB == StoreError::SessionFull), 1);

        const std::string claimed = "claim-" + std::to_string (round) + "-0000";
        // Resets the barrier for the second pair of threads.
        ready = 0;
        // One machine asks for a token while another polls the same unclaimed id. Exactly one of
        // them gets the hold and the other reads SessionInUse.
        std::thread c ([&]
                       { together ([&] { claimA = first->issueControlToken (claimed, machineA).error; }); });
        std::thread d ([&]
                       { together ([&] { claimB = second.listenerTable (claimed, {}, machineB).error; }); });
        c.join();
        d.join();
        EXPECT_EQ ((claimA == StoreError::None) + (claimB == StoreError::None), 1) << "round " << round;
        EXPECT_EQ ((claimA == StoreError::SessionInUse) + (claimB == StoreError::SessionInUse), 1);
    }
    // Each round leaves eight listeners, so 50 * 8 = 400; none lapse because the clock never
    // moves.
    EXPECT_EQ (first->listenerCount(), static_cast<std::size_t> (rounds * 8));
}

TEST (RedisStoreOutage, RefusesWhileRedisIsDownAndRecoversByItself)
{
    // Its own server rather than the shared one, so this test can kill and restart it.
    RedisServer server;
    ManualClock clock;
    CountingRandom random;
    // A 300 ms client timeout keeps every refusal during the outage short.
    RedisClient redis (*RedisTarget::parse (server.url()), std::chrono::milliseconds (300));
    RedisStore store (redis, clock, random, smallLimits());
    // Studio keys and a rate limiter share the connection, so the test checks each of Redis's
    // users during the outage.
    RedisStudioKeys keys (redis, 100);
    RedisRateLimiter limiter (redis, clock, {1.0, 1.0}, "requests");
    ASSERT_TRUE (store.issueControlToken (studio, machineA).ok());
    // Binds a studio key before the outage.
    ASSERT_EQ (keys.prove (studio, std::string (64, '1'), {}), StudioKeys::Verdict::Bound);

    // Two passes below show that the first call after the loss and the later calls refuse alike,
    // each pass within 3 s.
    server.kill();
    for (int i = 0; i < 2; ++i)
    {
        // Each kind of operation refuses in plain words and at once; the first after the loss and the ones
        // during the pause before the next connection attempt alike.
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ (store.issueControlToken (studio, machineA).error, StoreError::StoreUnavailable);
        EXPECT_EQ (store.listenerTable (studio, {}, machineA).error, StoreError::StoreUnavailable);
        EXPECT_EQ (store.join (studio, pageAddress).error, StoreError::StoreUnavailable);
        EXPECT_EQ (store.visit (studio, std::string (32, 'a'), std::string (64, 'b')).error,
                   StoreError::StoreUnavailable);
        // While Redis is down the store reports no holder, proofs read Refused, and the limiter
        // lets requests through.
        EXPECT_FALSE (store.isHeldBy (studio, machineA));
        EXPECT_EQ (keys.prove (studio, std::string (64, '1'), {}), StudioKeys::Verdict::Refused);
        EXPECT_TRUE (limiter.allow (machineA)) << "the store refuses anyway; the limit lets through";
        store.removeExpired();
        EXPECT_LT (std::chrono::steady_clock::now() - started, std::chrono::seconds (3));
    }

    server.start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    Outcome<std::string> issued;
    // Retries every 50 ms for up to 10 s until the restarted server accepts a token; issued keeps
    // the last outcome for the check after the loop.
    while (! (issued = store.issueControlToken (studio, machineA)).ok() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    EXPECT_TRUE (issued.ok()) << "the store uses Redis again once it answers";
    EXPECT_TRUE (store.join (studio, pageAddress).ok());
    // The restarted server has no data, so the same key binds afresh and reads Bound.
    EXPECT_EQ (keys.prove (studio, std::string (64, '1'), {}), StudioKeys::Verdict::Bound)
        << "a server that lost its data starts an empty table";
}

TEST (ServiceStall, TimeTheServiceDidNotRunIsNotCountedAgainstItsListeners)
{
    ManualClock base;
    // Wraps base. One-second steps between reads are counted as running time, while the 60-second
    // gap below is not.
    StallAwareClock clock (base, 2'000, 0);
    CountingRandom random;
    SessionStore store (clock, random, smallLimits());
    ASSERT_TRUE (store.issueControlToken (studio, machineA).ok());
    const auto listener = store.join (studio, pageAddress).value;
    const auto visit = [&] { return store.visit (studio, listener.listenerId, listener.listenerKey).error; };

    // Running normally (read every second), a stopped process, then the page's first poll after it: the
    // minute the service did not run is not silence of the page's.
    for (int second = 0; second < 20; ++second)
    {
        // Reading the clock after every step lets it count each second as running time.
        base.advanceSeconds (1);
        clock.monotonicMillis();
    }
    const auto before = clock.monotonicMillis();
    // A 60 s jump between two reads is taken as a stall: the monotonic reading stays put, and the
    // 60,000 ms are reported as stalled time.
    base.advanceSeconds (60);
    EXPECT_EQ (clock.monotonicMillis(), before) << "the stall does not move the clock";
    EXPECT_EQ (clock.stalledMillis(), 60'000);
    // After the stall the listener is still found and the holder still holds, since neither lost
    // any monotonic time.
    EXPECT_EQ (visit(), StoreError::None);
    ASSERT_TRUE (store.listenerTable (studio, {}, machineA).ok()) << "nor the holder's hold";

    // Silence while the service runs still counts.
    for (int second = 0; second < 31; ++second)
    {
        // 31 one-second steps with a sweep after each pass 31 s of monotonic silence, which is
        // over the 30 s limit, so the listener is gone. The stalled total is unchanged, and
        // wall-clock time still follows base, stall included.
        base.advanceSeconds (1);
        store.removeExpired();
    }
    EXPECT_EQ (visit(), StoreError::ListenerNotFound);
    EXPECT_EQ (clock.stalledMillis(), 60'000);
    EXPECT_EQ (clock.wallClockMillis(), base.wallClockMillis());
}

TEST (AddressKey, CountsIPv4AddressesWholeAndIPv6ByTheirSlash64)
{
    // IPv4 addresses are kept whole. IPv6 is cut to its first four groups, each padded to four hex
    // digits in lower case, with "::/64" appended. An IPv4-mapped address reads as its IPv4 form,
    // and text that does not parse is returned unchanged.
    const std::vector<std::pair<std::string, std::string>> rows{
        {"192.0.2.1", "192.0.2.1"},
        {"2001:db8:1:2::10", "2001:0db8:0001:0002::/64"},
        {"2001:db8:1:2:ffff:eeee:dddd:cccc", "2001:0db8:0001:0002::/64"},
        {"2001:DB8:1:3::10", "2001:0db8:0001:0003::/64"},
        {"::ffff:192.0.2.1", "192.0.2.1"},
        {"::1", "0000:0000:0000:0000::/64"},
        {"not an address", "not an address"},
    };
    for (const auto& [address, key] : rows)
        EXPECT_EQ (addressKeyOf (address), key) << address;
}

namespace
{
// Per studio: 3 listeners. Overall: 100 sessions and 100 bytes of stored descriptions. Per
// address: 4 sessions, of which at most 2 may be without a holder, and 2 listener seats in any one
// session.
StoreLimits addressLimits()
{
    StoreLimits limits;
    limits.maxSessions = 100;
    limits.maxListenersPerSession = 3;
    limits.maxSessionsPerAddress = 4;
    limits.maxHolderlessSessionsPerAddress = 2;
    limits.maxListenersPerAddress = 2;
    limits.maxStoredSdpBytes = 100;
    return limits;
}

// Same construction as StoreTest; the helpers return only the error of a page's join or a
// plug-in's poll.
struct StoreLimitsTest : ::testing::TestWithParam<StoreKind>
{
    ManualClock clock;
    CountingRandom random;
    std::unique_ptr<RedisClient> redis;
    std::unique_ptr<Store> owned = makeStore (GetParam(), redis, clock, random, addressLimits());
    Store& store = *owned;

    StoreError join (const std::string& id, const char* address) { return store.join (id, address).error; }
    StoreError poll (const std::string& id, const char* address)
    {
        return store.listenerTable (id, {}, address).error;
    }
};
} // namespace

TEST_P (StoreLimitsTest, AnAddressOpensALimitedShareOfTheTable)
{
    constexpr auto none = StoreError::None;
    constexpr auto limit = StoreError::AddressLimit;
    struct Row
    {
        const char* what;
        std::function<StoreError()> attempt;
        StoreError expected;
    };
    const std::vector<Row> rows{
        {"a page opens a session", [&] { return join ("studio-01", "2001:db8:1:2::10"); }, none},
        {"and a second", [&] { return join ("studio-02", "2001:db8:1:2::10"); }, none},
        {"a third from another address of the /64", [&] { return join ("studio-03", "2001:db8:1:2::99"); },
         limit},
        {"joining an existing session is no new session",
         [&] { return join ("studio-01", "2001:db8:1:2::99"); }, none},
        {"another /64 has its own share", [&] { return join ("studio-03", "2001:db8:1:3::1"); }, none},
        {"a plug-in of the first /64 opens its own", [&] { return poll ("studio-04", "2001:db8:1:2::10"); },
         none},
        {"and a second, the fourth of the /64", [&] { return poll ("studio-05", "2001:db8:1:2::10"); }, none},
        {"a fifth is refused, whoever asks", [&] { return poll ("studio-06", "2001:db8:1:2::10"); }, limit},
        {"an IPv4 neighbour is another address", [&] { return join ("studio-06", "192.0.2.1"); }, none},
        {"as is the next IPv4 address", [&] { return join ("studio-07", "192.0.2.2"); }, none},
        {"one IPv4 address opens two empty sessions", [&] { return join ("studio-08", "192.0.2.1"); }, none},
        {"but not three", [&] { return join ("studio-09", "192.0.2.1"); }, limit},
        {"its plug-in still may", [&] { return poll ("studio-09", "192.0.2.1"); }, none},
        {"a plug-in holding a page's session frees the page's share",
         [&] { return poll ("studio-06", "198.51.100.7"); }, none},
        {"so the page opens another", [&] { return join ("studio-10", "192.0.2.1"); }, none},
        {"up to the address's whole share", [&] { return join ("studio-11", "192.0.2.1"); }, limit},
    };
    for (const auto& row : rows)
        EXPECT_EQ (row.attempt(), row.expected) << row.what;
}

TEST_P (StoreLimitsTest, SessionsThatExpireGiveTheirAddressItsShareBack)
{
    ASSERT_EQ (join ("studio-01", "192.0.2.1"), StoreError::None);
    ASSERT_EQ (join ("studio-02", "192.0.2.1"), StoreError::None);
    ASSERT_EQ (join ("studio-03", "192.0.2.1"), StoreError::AddressLimit);
    // After 30 s both listeners have lapsed, so their sessions no longer count even without a
    // sweep. The third session opens, and the count reads 1.
    clock.advanceSeconds (30); // the pages stopped polling; no sweep has run
    EXPECT_EQ (join ("studio-03", "192.0.2.1"), StoreError::None);
    EXPECT_EQ (store.sessionCount(), 1u);
}

TEST_P (StoreLimitsTest, AnAddressTakesOnlyItsShareOfASessionsSeats)
{
    // Two joins from one /64 fill that address's two seats in studio-01. An IPv4 page takes the
    // third seat, and a fourth join meets the session's cap of three.
    EXPECT_EQ (join ("studio-01", "2001:db8:1:2::10"), StoreError::None);
    EXPECT_EQ (join ("studio-01", "2001:db8:1:2::11"), StoreError::None);
    EXPECT_EQ (join ("studio-01", "2001:db8:1:2::12"), StoreError::SessionFull) << "the same /64";
    EXPECT_EQ (join ("studio-01", "192.0.2.1"), StoreError::None) << "another address finds a seat";
    EXPECT_EQ (join ("studio-01", "192.0.2.2"), StoreError::SessionFull) << "the session's own cap";
}

TEST_P (StoreLimitsTest, StoredDescriptionsStayWithinTheBudget)
{
    constexpr const char* plugin = "198.51.100.7";
    // The plug-in holds studio-01 by polling; its two listeners join from different IPv4 addresses
    // so that both get seats.
    ASSERT_EQ (poll ("studio-01", plugin), StoreError::None);
    const auto first = store.join ("studio-01", "192.0.2.1").value;
    const auto second = store.join ("studio-01", "192.0.2.2").value;
    // An offer of the given total: an sdp of bytes - 10 characters plus one 10-character
    // candidate. The budget counts both together, so an offer of 60 stores 60.
    const auto offer = [&] (const JoinedListener& listener, std::size_t bytes)
    {
        return store
            .storeOffer ("studio-01", listener.listenerId, {}, plugin,
                         {std::string (bytes - 10, 'o'), {std::string (10, 'c')}}, 0)
            .error;
    };

    EXPECT_EQ (offer (first, 60), StoreError::None);
    EXPECT_EQ (store.storedSdpBytes(), 60u);
    // 60 + 60 = 120 is over 100 and is refused. 60 + 40 = 100 fits exactly.
    EXPECT_EQ (offer (second, 60), StoreError::ServiceUnavailable) << "over the budget";
    EXPECT_EQ (offer (second, 40), StoreError::None);
    // Replacing the first listener's 60 bytes with another 60 keeps the total at 100, because the
    // old offer's bytes are given back.
    EXPECT_EQ (offer (first, 60), StoreError::None) << "a replaced offer gives its bytes back";
    EXPECT_EQ (store.storedSdpBytes(), 100u);

    const auto seq = store.visit ("studio-01", first.listenerId, first.listenerKey).value.offerSeq;
    // A one-byte answer would make 101, which is over the budget and refused.
    EXPECT_EQ (store.storeAnswer ("studio-01", first.listenerId, first.listenerKey, seq, {"a", {}}).error,
               StoreError::ServiceUnavailable);
    // Dropping the second listener frees its 40 bytes, leaving 60, so a six-byte answer fits and
    // the total becomes 66.
    ASSERT_TRUE (store.dropListener ("studio-01", second.listenerId, {}, plugin).ok());
    EXPECT_EQ (store.storedSdpBytes(), 60u);
    EXPECT_TRUE (
        store.storeAnswer ("studio-01", first.listenerId, first.listenerKey, seq, {"answer", {}}).ok());
    EXPECT_EQ (store.storedSdpBytes(), 66u);

    // At 30 s the remaining listener has lapsed; the sweep frees all 66 bytes, leaving 0.
    clock.advanceSeconds (30); // the listener expires; a sweep frees its descriptions
    store.removeExpired();
    EXPECT_EQ (store.storedSdpBytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P (Stores, StoreLimitsTest, ::testing::Values (StoreKind::Memory, StoreKind::Redis),
                          storeName);
