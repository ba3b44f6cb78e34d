/*
 * Drives the manager through peer state reports and listener answers. report() feeds a transport
 * state for a listener as its peer would, and the connected count changes at once. Removals and
 * state notifications are posted to the hand-driven messageThread and only happen on runDue or
 * advanceMillis. The connection state read back is 0 while the manager is inactive, 2 while it is
 * active with a counted listener, and 1 while it is active with none; notifiedStates records each
 * value announced. The answer tests feed SDP and candidate lines to onListenerAnswer and check
 * what is applied, what is refused, and what is removed when no usable answer arrives in time.
 */
#include "support/ManagerFixture.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace
{
using namespace std::chrono_literals;
using State = rtc::PeerConnection::State;
using PeerStateTest = ManagerTest;

TEST_F (PeerStateTest, AListenerThatRecoversFromDisconnectedIsNeitherUncountedNorAnnouncedAgain)
{
    manager->encodedPackets = &packets;
    manager->active = true;
    ASSERT_NE (admit ("L1"), nullptr);

    report ("L1", State::Connecting);
    report ("L1", State::Connected);
    EXPECT_EQ (manager->connectedListenerCount(), 1);
    EXPECT_TRUE (manager->isSendLoopRunning());
    // Disconnected is treated as a pause: the listener keeps its count and stays marked connected,
    // so the send loop still feeds it.
    report ("L1", State::Disconnected);
    messageThread.runDue();
    EXPECT_EQ (manager->connectedListenerCount(), 1) << "a silent listener is still counted";
    EXPECT_EQ (manager->getConnectionState(), 2);
    EXPECT_TRUE (manager->findListener ("L1")->connected) << "and still fed";
    // Each Connected after a Disconnected logs that the listener is answering again instead of
    // counting or announcing it anew. Two recoveries therefore give two such lines and no second
    // connection.
    report ("L1", State::Connected);
    report ("L1", State::Disconnected);
    report ("L1", State::Connected);
    messageThread.runDue();

    EXPECT_EQ (manager->connectedListenerCount(), 1);
    EXPECT_EQ (manager->getConnectionState(), 2);
    EXPECT_EQ (notifiedStates, (std::vector<WebRTCState>{2})) << "no Live, Waiting, Live flicker";
    EXPECT_EQ (connectedListeners, (std::vector<juce::String>{"L1"})) << "one connection beep";
    EXPECT_EQ (log.countMessage ("WebRTC: listener L1 state=Disconnected"), 2);
    EXPECT_EQ (log.countMessage ("WebRTC: listener L1 connected, starting send loop if needed"), 1);
    EXPECT_EQ (log.countMessage ("WebRTC: listener L1 is answering again"), 2);
    EXPECT_EQ (log.countMessage ("WebRTC: broadcast send loop started"), 1);
    EXPECT_NE (manager->findListener ("L1"), nullptr) << "a disconnected listener stays";
}

TEST_F (PeerStateTest, ADisconnectedListenerThatFailsIsUncountedAndRemoved)
{
    manager->active = true;
    ASSERT_NE (admit ("L1"), nullptr);
    report ("L1", State::Connected);
    report ("L1", State::Disconnected);
    // Failed after Disconnected uncounts the listener at once, taking the count from 1 to 0. The
    // removal and the drop to state 1 wait for runDue.
    report ("L1", State::Failed);
    EXPECT_EQ (manager->connectedListenerCount(), 0);
    // No session id was set, so this removal deletes nothing at the service.
    messageThread.runDue();
    EXPECT_EQ (manager->findListener ("L1"), nullptr);
    EXPECT_EQ (manager->getConnectionState(), 1);
    EXPECT_EQ (notifiedStates, (std::vector<WebRTCState>{2, 1}));
}

TEST_F (PeerStateTest, ARepeatedConnectedReportIsCountedOnce)
{
    manager->active = true;
    ASSERT_NE (admit ("L1"), nullptr);
    report ("L1", State::Connected);
    // The second Connected finds the listener already counted and leaves the count at 1.
    report ("L1", State::Connected);
    EXPECT_EQ (manager->connectedListenerCount(), 1);
    manager->stop();
}

TEST_F (PeerStateTest, WhileInactiveTheStateIsZero)
{
    ASSERT_NE (admit ("L1"), nullptr);
    // The manager goes inactive before the report, so the count still rises but the state stays 0
    // and nothing is announced.
    manager->active = false;
    report ("L1", State::Connected);
    messageThread.runDue();
    EXPECT_EQ (manager->connectedListenerCount(), 1);
    EXPECT_EQ (manager->getConnectionState(), 0);
    EXPECT_TRUE (notifiedStates.empty());
    manager->stop();
}

TEST_F (PeerStateTest, FailedRemovesTheListenerOnTheMessageThreadAndDeletesItAtTheService)
{
    manager->active = true;
    manager->setSessionId (sessionId);
    ASSERT_NE (admit ("L1"), nullptr);
    ASSERT_NE (admit ("L2"), nullptr);
    report ("L1", State::Connected);
    report ("L2", State::Connected);
    messageThread.runDue();

    // The reporting thread only uncounts L1 and posts its removal; the record stays until the
    // message thread runs.
    report ("L1", State::Failed);
    EXPECT_EQ (manager->connectedListenerCount(), 1);
    EXPECT_NE (manager->findListener ("L1"), nullptr) << "removal waits for the message thread";
    EXPECT_EQ (log.countMessage ("WebRTC: listener L1 scheduling remove (state=Failed)"), 1);

    // The posted removal deletes L1's record and, because a session id is set, sends a DELETE for
    // it. L2 keeps the state at 2.
    messageThread.runDue();
    EXPECT_EQ (manager->findListener ("L1"), nullptr);
    EXPECT_EQ (log.countMessage ("WebRTC: removeListener L1"), 1);
    EXPECT_LT (log.indexOf ("scheduling remove (state=Failed)"), log.indexOf ("WebRTC: removeListener L1"));
    ASSERT_TRUE (service.waitForCount ("DELETE", listenerPath ("L1"), 1));
    EXPECT_EQ (manager->connectedListenerCount(), 1);
    EXPECT_EQ (manager->getConnectionState(), 2);

    // Closed on the last counted listener takes the count from 1 to 0 and the state to 1,
    // announced once. It also removes L2 at the service.
    report ("L2", State::Closed);
    messageThread.runDue();
    EXPECT_EQ (manager->connectedListenerCount(), 0);
    EXPECT_EQ (manager->getConnectionState(), 1);
    EXPECT_EQ (notifiedStates, (std::vector<WebRTCState>{2, 1}));
    ASSERT_TRUE (service.waitForCount ("DELETE", listenerPath ("L2"), 1));
}

TEST_F (PeerStateTest, TheCountNeverGoesBelowZero)
{
    manager->active = true;
    const auto listener = admit ("L1");
    ASSERT_NE (listener, nullptr);

    // Failed and then Closed on a listener that never connected must not push the count below
    // zero; both leave it at 0.
    report ("L1", State::Failed);
    report ("L1", State::Closed);
    EXPECT_EQ (manager->connectedListenerCount(), 0);

    report ("L1", State::Connected);
    messageThread.runDue(); // removes L1, which closes it
    // The removed record is passed in directly, as a late report from its transport would be, and
    // must not change the count again.
    manager->handlePeerStateChange (listener, State::Closed);
    manager->handlePeerStateChange (listener, State::Failed);
    EXPECT_EQ (manager->connectedListenerCount(), 0);
    EXPECT_EQ (manager->findListener ("L1"), nullptr);
}

TEST_F (PeerStateTest, RemovalWithoutASessionQueuesNoDeletion)
{
    ASSERT_NE (admit ("L1"), nullptr);
    report ("L1", State::Failed);
    messageThread.runDue();
    EXPECT_EQ (manager->findListener ("L1"), nullptr);
    // The pause gives a stray DELETE time to arrive before the check that none was sent.
    std::this_thread::sleep_for (100ms);
    EXPECT_EQ (requestCount ("DELETE", listenerPath ("L1")), 0u);
}

TEST_F (PeerStateTest, TwoListenersDroppingAtOnceNeverLeaveTheStateLive)
{
    manager->active = true;
    const auto first = admit ("L1");
    const auto second = admit ("L2");
    ASSERT_NE (first, nullptr);
    ASSERT_NE (second, nullptr);

    // Many rounds are needed because the two drops race, and only some interleavings could leave a
    // stale state of 2 behind.
    for (int round = 0; round < 2000; ++round)
    {
        first->connected = true;
        second->connected = true;
        manager->updateConnectionState();
        ASSERT_EQ (manager->getConnectionState(), 2);

        // A spin barrier: each thread counts itself in and waits until both have, so the two
        // clears and updates start together.
        std::atomic<int> ready{0};
        auto drop = [&] (ListenerPeer& listener)
        {
            ++ready;
            while (ready.load() < 2)
            {
            }
            listener.connected = false;
            manager->updateConnectionState();
        };
        std::thread a ([&] { drop (*first); });
        std::thread b ([&] { drop (*second); });
        a.join();
        b.join();
        // Whichever update finishes last must see both listeners gone, so each round must end at
        // state 1.
        ASSERT_EQ (manager->getConnectionState(), 1) << "round " << round;
    }
    messageThread.runDue();
    ASSERT_FALSE (notifiedStates.empty());
    EXPECT_EQ (notifiedStates.back(), 1);
    // No two neighbouring notifications are equal, so racing updates never announce the same state
    // twice in a row.
    for (std::size_t i = 1; i < notifiedStates.size(); ++i)
        EXPECT_NE (notifiedStates[i], notifiedStates[i - 1]) << "at " << i;
    manager->stop();
}

TEST_F (PeerStateTest, AnOfferCompletedAfterStopOrRemovalIsNotUploaded)
{
    manager->setSessionId (sessionId);
    // After stop() the session id is empty, so an upload would go to this path; routing it lets
    // the check below see whether one was sent.
    service.route ("POST", "/session//listener/L1/offer", {Reply (200, "{}")});
    acceptAtService ("L1");
    acceptAtService ("gone");

    // gone is accepted at the service but was never admitted here, so its offer has no listener to
    // belong to.
    manager->uploadOffer ("gone", "v=0\r\n", {}); // never admitted, or already removed
    manager->stop();
    // L1 is accepted at the service, but stop() has ended the session, so its offer is dropped
    // too.
    manager->uploadOffer ("L1", "v=0\r\n", {});

    EXPECT_EQ (log.countMessage ("WebRTC: dropping the offer for gone, which no longer belongs to a session"),
               1);
    EXPECT_EQ (log.countMessage ("WebRTC: dropping the offer for L1, which no longer belongs to a session"),
               1);
    std::this_thread::sleep_for (100ms);
    EXPECT_EQ (requestCount ("POST", "/session//listener/L1/offer"), 0u);
    EXPECT_EQ (requestCount ("POST", listenerPath ("gone") + "/offer"), 0u);
}

TEST_F (PeerStateTest, NoNotificationOrRemovalRunsAfterDestruction)
{
    manager->active = true;
    ASSERT_NE (admit ("L1"), nullptr);
    report ("L1", State::Connected);
    report ("L1", State::Failed);
    // At least the state notification and the Failed removal are queued before the manager goes.
    ASSERT_GE (messageThread.pendingCount(), 2u);

    manager.reset();
    // Running those queued tasks after destruction must neither notify nor remove anything.
    messageThread.advanceMillis (2000);
    EXPECT_TRUE (notifiedStates.empty());
    EXPECT_EQ (log.count ("WebRTC: removeListener"), 0);
}

//==============================================================================
/** An answer the peer connection accepts for its offer: ICE credentials, a fingerprint and the audio section.
 */
std::string answerSdp()
{
    // Builds 32 colon-separated byte pairs, the length a sha-256 fingerprint needs.
    std::string fingerprint;
    for (int i = 0; i < 32; ++i)
        fingerprint += (i > 0 ? ":" : "") + std::string ("AB");
    return "v=0\r\n"
           "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
           "s=-\r\n"
           "t=0 0\r\n"
           "a=group:BUNDLE audio\r\n"
           "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
           "c=IN IP4 0.0.0.0\r\n"
           "a=ice-ufrag:abcd\r\n"
           "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
           "a=fingerprint:sha-256 " +
           fingerprint +
           "\r\n"
           "a=setup:active\r\n"
           "a=mid:audio\r\n"
           "a=recvonly\r\n"
           "a=rtcp-mux\r\n"
           "a=rtpmap:111 opus/48000/2\r\n";
}

using AnswerTest = ManagerTest;

TEST_F (AnswerTest, CandidatesComeAsPlainLinesOrJsonObjectsAndEmptyEntriesAreSkipped)
{
    ASSERT_NE (admit ("L1"), nullptr);
    // The empty entry is skipped, so two of the three entries are added: one plain line and one
    // JSON object with candidate, sdpMid and sdpMLineIndex.
    const juce::StringArray candidates{
        "", "candidate:1 1 UDP 2122260223 10.200.0.2 40000 typ host",
        R"({"candidate":"candidate:2 1 UDP 2122260222 10.200.0.2 40002 typ host","sdpMid":"0","sdpMLineIndex":0})"};

    manager->onListenerAnswer ("L1", answerSdp(), candidates);

    EXPECT_EQ (log.countMessage ("WebRTC: setting remote description for listener L1"), 1);
    EXPECT_EQ (log.countMessage ("WebRTC: added 2 remote ICE candidates for listener L1"), 1);
    EXPECT_EQ (log.count ("onListenerAnswer error"), 0);
    EXPECT_TRUE (manager->findListener ("L1")->peerConnection->remoteDescription().has_value());
}

TEST_F (AnswerTest, ASecondAnswerIsNotApplied)
{
    ASSERT_NE (admit ("L1"), nullptr);
    manager->onListenerAnswer ("L1", answerSdp(), {});
    // The second call is refused and logged as already processed, so candidates are added only
    // once.
    manager->onListenerAnswer ("L1", answerSdp(), {});

    EXPECT_EQ (log.countMessage ("WebRTC: added 0 remote ICE candidates for listener L1"), 1);
    EXPECT_EQ (log.countMessage ("WebRTC: answer already processed for L1"), 1);
    EXPECT_EQ (log.count ("onListenerAnswer error"), 0);
}

TEST_F (AnswerTest, AnAnswerForAnUnknownListenerIsIgnored)
{
    manager->onListenerAnswer ("nobody", answerSdp(), {});
    EXPECT_EQ (log.countMessage ("WebRTC: onListenerAnswer for unknown listener nobody"), 1);
}

TEST_F (AnswerTest, AFailingAnswerIsLoggedStopsAtTheBadCandidateAndIsNotRetried)
{
    ASSERT_NE (admit ("L1"), nullptr);
    // The second entry is not valid JSON. The error is logged, the candidate after it is never
    // tried, and no count of added candidates is logged.
    manager->onListenerAnswer ("L1", answerSdp(),
                               {"candidate:1 1 UDP 2122260223 10.200.0.2 40000 typ host", "{not json",
                                "candidate:3 1 UDP 2122260221 10.200.0.2 40004 typ host"});
    EXPECT_EQ (log.count ("[Orvane Pelko ERROR] WebRTC: onListenerAnswer error: "), 1);
    EXPECT_EQ (log.count ("remote ICE candidates"), 0);

    // A failed answer still counts as processed, so sending it again is refused rather than
    // retried.
    manager->onListenerAnswer ("L1", answerSdp(), {});
    EXPECT_EQ (log.countMessage ("WebRTC: answer already processed for L1"), 1);

    ASSERT_NE (admit ("L2"), nullptr);
    // SDP that cannot be parsed fails the same way and gives a second error line.
    manager->onListenerAnswer ("L2", "not sdp at all", {});
    EXPECT_EQ (log.count ("[Orvane Pelko ERROR] WebRTC: onListenerAnswer error: "), 2);
}

TEST_F (AnswerTest, AListenerWithoutAUsableAnswerIsRemovedAfterTheDeadline)
{
    manager->active = true;
    manager->setSessionId (sessionId);
    for (const auto* id : {"silent", "answered", "broken"})
        ASSERT_NE (admit (id), nullptr);

    // broken gets an answer that fails, which does not stop its deadline; only answered escapes
    // removal.
    manager->onListenerAnswer ("answered", answerSdp(), {});
    manager->onListenerAnswer ("broken", "not sdp at all", {});
    // One millisecond before the deadline, both listeners without a usable answer remain.
    messageThread.advanceMillis (WebRTCManager::unansweredListenerTimeoutMs - 1);
    EXPECT_NE (manager->findListener ("silent"), nullptr);
    EXPECT_NE (manager->findListener ("broken"), nullptr);

    messageThread.advanceMillis (1);
    EXPECT_EQ (manager->findListener ("silent"), nullptr);
    EXPECT_EQ (manager->findListener ("broken"), nullptr);
    EXPECT_NE (manager->findListener ("answered"), nullptr);
    EXPECT_EQ (log.countMessage ("WebRTC: listener silent has no usable answer after 60 s, removing it"), 1);
    EXPECT_TRUE (service.waitForCount ("DELETE", listenerPath ("silent"), 1))
        << "its entry at the service goes too";
    EXPECT_TRUE (service.waitForCount ("DELETE", listenerPath ("broken"), 1));
    manager->stop();
}

TEST_F (AnswerTest, NoDeadlineOutlivesTheManager)
{
    manager->active = true;
    manager->setSessionId (sessionId);
    ASSERT_NE (admit ("L1"), nullptr);
    manager.reset();
    // Advancing past the deadline after destruction must find no manager left to log or remove
    // anything.
    messageThread.advanceMillis (WebRTCManager::unansweredListenerTimeoutMs + 1000);
    EXPECT_EQ (log.count ("has no usable answer"), 0);
}

} // namespace
