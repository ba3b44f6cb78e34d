#include "support/ManagerFixture.h"
#include "support/ThreadWakeUps.h"

#include <chrono>
#include <condition_variable>
#include <thread>

namespace
{
using namespace std::chrono_literals;
using State = rtc::PeerConnection::State;

/** What the loop handed to one listener's track: the frame's first byte and the RTP timestamp the packetizer
    would have stamped on it. */
struct Sent
{
    juce::String listener;
    int frame;
    std::uint32_t timestamp;
};

struct BroadcastTest : ManagerTest
{
    std::mutex sentMutex;
    std::condition_variable sentChanged;
    std::vector<Sent> sent;
    std::atomic<bool> standby{false};
    std::atomic<int> standbyQuestions{0};

    BroadcastTest()
    {
        makeManager (
            [this] (ListenerPeer& listener, const std::byte* data, std::size_t size)
            {
                if (listener.id == "bad")
                    throw std::runtime_error ("socket gone");
                ASSERT_GT (size, 0u);
                {
                    const std::lock_guard lock (sentMutex);
                    sent.push_back ({listener.id, static_cast<int> (data[0]), listener.rtpConfig->timestamp});
                }
                sentChanged.notify_all();
            });
        manager->encodedPackets = &packets;
        manager->active = true;
        manager->isStandby = [this]
        {
            ++standbyQuestions;
            return standby.load();
        };
    }

    ~BroadcastTest() override { manager.reset(); }

    void push (int frame, std::size_t size = 80)
    {
        auto packet = std::make_unique<EncodedPacket>();
        packet->payload.assign (size, static_cast<unsigned char> (frame));
        ASSERT_TRUE (packets.push (std::move (packet)));
    }

    bool waitForSends (std::size_t count)
    {
        std::unique_lock lock (sentMutex);
        return sentChanged.wait_for (lock, 5s, [&] { return sent.size() >= count; });
    }

    std::vector<Sent> sentTo (const juce::String& id)
    {
        const std::lock_guard lock (sentMutex);
        std::vector<Sent> matching;
        for (const auto& each : sent)
            if (each.listener == id)
                matching.push_back (each);
        return matching;
    }

    static bool waitUntil (const std::function<bool()>& done)
    {
        for (int i = 0; i < 5000 && ! done(); ++i)
            std::this_thread::sleep_for (1ms);
        return done();
    }

    /** Admits listeners; the first reported Connected starts the loop. */
    std::uint32_t connect (const juce::String& id)
    {
        const auto listener = admit (id);
        report (id, State::Connected);
        return listener->rtpConfig->timestamp;
    }
};

TEST_F (BroadcastTest, EveryConnectedListenerGetsEveryFrameOnceWithTimestamps960Apart)
{
    const auto start1 = connect ("L1");
    const auto start2 = connect ("L2");
    for (int frame = 1; frame <= 5; ++frame)
        push (frame);

    ASSERT_TRUE (waitForSends (10));
    manager->stop();
    for (const auto& [id, start] :
         {std::pair (juce::String ("L1"), start1), std::pair (juce::String ("L2"), start2)})
    {
        const auto frames = sentTo (id);
        ASSERT_EQ (frames.size(), 5u) << id;
        for (int i = 0; i < 5; ++i)
        {
            EXPECT_EQ (frames[(size_t)i].frame, i + 1);
            EXPECT_EQ (frames[(size_t)i].timestamp, start + 960u * (std::uint32_t)i);
        }
    }
    EXPECT_EQ (log.countMessage ("WebRTC: broadcast send loop exited, packetsSent=5"), 1);
    EXPECT_EQ (log.countMessage ("WebRTC: RTP broadcast send loop running"), 1);
}

TEST_F (BroadcastTest, AListenerNotYetConnectedGetsNothingAndKeepsItsTimestamp)
{
    connect ("L1");
    const auto waiting = admit ("L2");
    report ("L2", State::Connecting);
    const auto before = waiting->rtpConfig->timestamp;
    for (int frame = 1; frame <= 3; ++frame)
        push (frame);

    ASSERT_TRUE (waitForSends (3));
    manager->stop();
    EXPECT_TRUE (sentTo ("L2").empty());
    EXPECT_EQ (waiting->rtpConfig->timestamp, before);
    EXPECT_EQ (sentTo ("L1").size(), 3u);
}

TEST_F (BroadcastTest, StandbyDropsFramesButKeepsEveryTimestampRunning)
{
    const auto start = connect ("L1");
    const auto idle = admit ("L2");
    const auto idleStart = idle->rtpConfig->timestamp;

    standby = true;
    for (int frame = 1; frame <= 10; ++frame)
        push (frame);
    ASSERT_TRUE (waitUntil ([&] { return standbyQuestions.load() == 10; }));
    standby = false;
    push (11);

    ASSERT_TRUE (waitForSends (1));
    manager->stop();
    const auto frames = sentTo ("L1");
    ASSERT_EQ (frames.size(), 1u);
    EXPECT_EQ (frames[0].frame, 11);
    EXPECT_EQ (frames[0].timestamp, start + 9600u);
    EXPECT_EQ (idle->rtpConfig->timestamp, idleStart + 9600u) << "in standby every listener's clock runs";
    EXPECT_EQ (log.countMessage ("WebRTC: broadcast send loop exited, packetsSent=1"), 1);
}

TEST_F (BroadcastTest, ASendThatThrowsIsLoggedPerFrameAndSparesTheOthers)
{
    connect ("bad");
    connect ("good");
    for (int frame = 1; frame <= 3; ++frame)
        push (frame);

    ASSERT_TRUE (waitForSends (3));
    ASSERT_TRUE (waitUntil ([&] { return log.count ("send failed for listener bad") == 3; }));
    manager->stop();
    EXPECT_EQ (log.countError ("WebRTC: send failed for listener bad: socket gone"), 3);
    EXPECT_EQ (sentTo ("good").size(), 3u);
    EXPECT_EQ (manager->findListener ("bad"), nullptr);
    EXPECT_EQ (log.countMessage ("WebRTC: broadcast send loop exited, packetsSent=3"), 1);
}

TEST_F (BroadcastTest, AThrowingSendDoesNotAdvanceThatListenersTimestamp)
{
    const auto bad = admit ("bad");
    report ("bad", State::Connected);
    const auto start = bad->rtpConfig->timestamp;
    push (1);
    ASSERT_TRUE (waitUntil ([&] { return log.count ("send failed for listener bad") == 1; }));
    manager->stop();
    EXPECT_EQ (bad->rtpConfig->timestamp, start);
}

TEST_F (BroadcastTest, WithoutListenersFramesAreTakenCountedAndFreed)
{
    manager->startSendLoop();
    manager->startSendLoop();
    for (int frame = 0; frame < 500; ++frame)
    {
        ASSERT_TRUE (waitUntil ([&] { return packets.size() < 60; }));
        push (frame);
    }
    ASSERT_TRUE (waitUntil ([&] { return log.count ("WebRTC: 500 RTP packets broadcast") == 1; }));
    manager->stop();
    EXPECT_EQ (log.countMessage ("WebRTC: broadcast send loop started"), 1);
    EXPECT_EQ (log.countMessage ("WebRTC: broadcast send loop exited, packetsSent=500"), 1);
    EXPECT_EQ (packets.size(), 0u);
}

TEST_F (BroadcastTest, EmptyPayloadsAreDroppedWithoutCounting)
{
    connect ("L1");
    push (1, 0);
    push (2);
    ASSERT_TRUE (waitForSends (1));
    manager->stop();
    EXPECT_EQ (sentTo ("L1")[0].frame, 2);
    EXPECT_EQ (standbyQuestions.load(), 1) << "standby is asked only for frames with a payload";
    EXPECT_EQ (log.countMessage ("WebRTC: broadcast send loop exited, packetsSent=1"), 1);
}

TEST_F (BroadcastTest, StopWithAnEmptyQueueEndsTheLoopWithinMilliseconds)
{
    // The best of a few runs, so that one scheduling hiccup of a loaded machine does not decide.
    auto fastest = std::chrono::steady_clock::duration::max();
    for (int run = 1; run <= 3; ++run)
    {
        manager->startSendLoop();
        ASSERT_TRUE (
            waitUntil ([&] { return log.count ("WebRTC: RTP broadcast send loop running") == run; }));
        std::this_thread::sleep_for (20ms);

        const auto start = std::chrono::steady_clock::now();
        manager->stop();
        fastest = std::min (fastest, std::chrono::steady_clock::now() - start);
    }
    EXPECT_LT (fastest, 20ms);
    EXPECT_EQ (log.countMessage ("WebRTC: broadcast send loop exited, packetsSent=0"), 3);
}
TEST_F (BroadcastTest, AnIdleLoopSleepsUntilAFrameIsQueued)
{
    connect ("L1");
    ASSERT_TRUE (waitUntil ([&] { return testsupport::wakeUpsOfThreadsNamed ("RTP broadcast") > 0; }));

    const auto before = testsupport::wakeUpsOfThreadsNamed ("RTP broadcast");
    std::this_thread::sleep_for (500ms);
    EXPECT_LE (testsupport::wakeUpsOfThreadsNamed ("RTP broadcast") - before, 2);

    const auto queuedAt = std::chrono::steady_clock::now();
    push (1);
    ASSERT_TRUE (waitForSends (1));
    EXPECT_LT (std::chrono::steady_clock::now() - queuedAt, 100ms);
}
} // namespace
