/*
 * Checks how the manager retires listeners. A removal closes the peer and moves its record to a
 * retired list, which a timed purge on the message thread empties. stop() closes every listener
 * without deleting any of them at the service, and destroying the manager releases every record.
 * The test drives messageThread by hand with advanceMillis, so purge times are exact. Peers report
 * from their transport's own threads, so some checks poll with eventually or sleep before looking.
 * Weak pointers watch the records so a test can see when the last owner lets go.
 */
#include "support/ManagerFixture.h"

#include <chrono>
#include <thread>

namespace
{
using namespace std::chrono_literals;
using State = rtc::PeerConnection::State;
using RemovalTest = ManagerTest;

// Polls the condition up to 2000 times with a 1 ms sleep between tries, about two seconds in all,
// then returns its final value. A condition that is already true returns at once.
bool eventually (const std::function<bool()>& condition)
{
    for (int i = 0; i < 2000 && ! condition(); ++i)
        std::this_thread::sleep_for (1ms);
    return condition();
}

TEST_F (RemovalTest, OnePurgeReleasesEveryListenerRetiredSoFar)
{
    std::weak_ptr<ListenerPeer> first = admit ("L1");
    std::weak_ptr<ListenerPeer> second = admit ("L2");
    ASSERT_FALSE (first.expired());

    manager->removeListener ("L1");
    EXPECT_EQ (manager->retiredListenerCount(), 1u);
    // The second removal comes 500 ms after the first, so the purge due 1000 ms after the first
    // removal has not run yet.
    messageThread.advanceMillis (500);
    manager->removeListener ("L2");
    EXPECT_EQ (manager->retiredListenerCount(), 2u);
    EXPECT_FALSE (first.expired());

    // The clock is now 999 ms past the first removal, one millisecond short of the purge, so both
    // records are still retired.
    messageThread.advanceMillis (499);
    EXPECT_EQ (manager->retiredListenerCount(), 2u);
    messageThread.advanceMillis (1);
    EXPECT_EQ (manager->retiredListenerCount(), 0u) << "the purge 1000 ms after the first removal takes both";
    // A peer's Closed report may still hold its record for a moment on the transport's callback thread.
    EXPECT_TRUE (eventually ([&] { return first.expired() && second.expired(); }));

    messageThread.advanceMillis (500); // the second purge finds nothing left
    EXPECT_EQ (manager->retiredListenerCount(), 0u);
}

TEST_F (RemovalTest, RemovingAnUnknownListenerDoesNothingAndLogsNothing)
{
    ASSERT_NE (admit ("L1"), nullptr);
    // Taken after admission so the comparison below isolates whatever removeListener itself would
    // queue, such as a purge.
    const auto pendingAfterAdmission = messageThread.pendingCount(); // the listener's answer deadline
    manager->removeListener ("nobody");
    EXPECT_EQ (log.count ("nobody"), 0);
    EXPECT_EQ (log.count ("remove"), 0);
    EXPECT_EQ (messageThread.pendingCount(), pendingAfterAdmission);
    EXPECT_NE (manager->findListener ("L1"), nullptr);
}

TEST_F (RemovalTest, RemovalEndsTheGatheringThreadAtOnceAndClosesThePeer)
{
    const auto listener = admit ("L1");
    ASSERT_NE (listener, nullptr);
    ASSERT_TRUE (listener->gatherTimeoutThread.joinable());

    // Not after the 5 s first wait: the thread wakes at once (a loaded machine may delay it a little).
    const auto start = std::chrono::steady_clock::now();
    manager->removeListener ("L1");
    EXPECT_LT (std::chrono::steady_clock::now() - start, 3s);

    // By the time removeListener returns, the gathering thread is no longer joinable, so it cannot
    // outlive the record.
    EXPECT_FALSE (listener->gatherTimeoutThread.joinable());
    EXPECT_TRUE (listener->cancelled.load());
    EXPECT_EQ (listener->peerConnection->state(), State::Closed);
    EXPECT_EQ (log.countMessage ("WebRTC: removeListener L1"), 1);
    EXPECT_EQ (log.count ("plazo de"), 0);
}

TEST_F (RemovalTest, StopClosesEveryListenerInIdOrderWithoutDeletingThemAtTheService)
{
    manager->encodedPackets = &packets;
    manager->active = true;
    manager->setSessionId (sessionId);
    const auto certificate = manager->getCertificatePem();
    // The ids are admitted out of order so the closing log below shows that stop() walks them
    // sorted: La, then Lb, then Lc.
    for (const auto* id : {"Lc", "La", "Lb"})
        ASSERT_NE (admit (id), nullptr);
    report ("La", State::Connected);
    messageThread.runDue();
    ASSERT_EQ (notifiedStates, (std::vector<WebRTCState>{2}));
    ASSERT_TRUE (manager->isSendLoopRunning());

    manager->active = false;
    manager->stop();

    const auto closing = [&] (const char* id)
    { return log.indexOf (juce::String ("WebRTC: removeAllListeners closing ") + id); };
    ASSERT_GE (closing ("La"), 0);
    EXPECT_LT (closing ("La"), closing ("Lb"));
    EXPECT_LT (closing ("Lb"), closing ("Lc"));
    EXPECT_EQ (log.count ("WebRTC: removeAllListeners closing "), 3);
    EXPECT_FALSE (manager->isSendLoopRunning());
    EXPECT_TRUE (manager->listenerIds().empty());
    EXPECT_EQ (manager->connectedListenerCount(), 0);
    EXPECT_EQ (manager->getConnectionState(), 0);
    EXPECT_EQ (manager->getSessionId(), "");
    // stop() clears the session id but leaves the certificate unchanged.
    EXPECT_EQ (manager->getCertificatePem(), certificate);
    EXPECT_TRUE (signalling->requestStop()) << "stop() asks the listener poll to end";

    // The closed peers report Closed; the removals they post find nothing left to delete.
    std::this_thread::sleep_for (200ms);
    // Runs any removals posted by the peers' Closed reports and the 1000 ms purge. Neither finds a
    // record, and no further state is announced beyond the single 2.
    messageThread.advanceMillis (1000);
    EXPECT_EQ (manager->retiredListenerCount(), 0u);
    EXPECT_EQ (notifiedStates, (std::vector<WebRTCState>{2}));
    std::this_thread::sleep_for (100ms);
    // The sleep gives any asynchronous DELETE time to reach the service before the counts are
    // read.
    for (const auto* id : {"La", "Lb", "Lc"})
        EXPECT_EQ (requestCount ("DELETE", listenerPath (id)), 0u) << id;
    EXPECT_EQ (log.count ("WebRTC: removeListener "), 0);
}

TEST_F (RemovalTest, StopForgetsTheTurnCacheAndTheManagerCanStreamAgain)
{
    // The reply is a non-empty array, which is enough for it to be cached, even though its single
    // server names no port.
    service.route ("GET", turnTarget, {Reply (200, R"([{"urls":"turn:no-port.invalid","username":"u"}])")});
    manager->setSessionId (sessionId);
    manager->prefetchTurnCredentials();
    ASSERT_TRUE (log.waitFor ("WebRTC: TURN prefetch cached"));

    // stop() drops the cached credentials, so the next listener fetches them again and the service
    // sees a second GET instead of a cache hit.
    manager->stop();
    manager->setSessionId (sessionId);
    acceptAtService ("L1");
    manager->addListener ("L1");
    EXPECT_EQ (log.count ("using cached TURN creds"), 0);
    ASSERT_TRUE (messageThread.runUntil ([&] { return manager->findListener ("L1") != nullptr; }));
    EXPECT_EQ (requestCount ("GET", turnTarget), 2u);
}

TEST_F (RemovalTest, DestructionClosesEveryPeerAndReleasesEveryRecord)
{
    std::weak_ptr<ListenerPeer> kept = admit ("L1");
    std::weak_ptr<ListenerPeer> retired = admit ("L2");
    manager->removeListener ("L2");
    ASSERT_FALSE (retired.expired());

    // Destroying the manager closes the kept listener, logging its closing line once, and releases
    // the retired record as well.
    manager.reset();

    EXPECT_TRUE (eventually ([&] { return kept.expired() && retired.expired(); }));
    EXPECT_EQ (log.countMessage ("WebRTC: removeAllListeners closing L1"), 1);
    messageThread.advanceMillis (1500); // the purges find the manager gone
}
} // namespace
