#include "webrtc/ListenerPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace
{
using namespace std::chrono_literals;

std::shared_ptr<ListenerPeer> bareRecord()
{
    return std::make_shared<ListenerPeer> ("L1", nullptr, nullptr, nullptr);
}

bool stillWaiting (std::future<bool>& result)
{
    return result.wait_for (30ms) == std::future_status::timeout;
}

/** A manual clock that counts how often it is read, so that the test knows the waiting thread has taken
    its deadline. */
class CountingClock final : public Clock
{
public:
    std::int64_t monotonicNanos() const override
    {
        ++reads;
        return clock.monotonicNanos();
    }
    std::int64_t wallClockMillis() const override { return clock.wallClockMillis(); }

    ManualClock clock;
    mutable std::atomic<int> reads{0};
};

/** Wakes the waiting thread the way a removal does: through the record's mutex, so no wake-up is lost. */
void wake (ListenerPeer& record)
{
    {
        const std::lock_guard lock (record.mutex);
    }
    record.cancelSignal.notify_all();
}

TEST (ListenerPeerWait, EndsWhenItsClockHasPassedTheTimeAndNotBefore)
{
    CountingClock time;
    auto record = bareRecord();
    ListenerPeerWait wait (record, time);
    auto result = std::async (std::launch::async, [&] { return wait.waitFor (5000ms); });
    while (time.reads.load() < 2) // the deadline, then the first remaining time
        std::this_thread::yield();

    time.clock.advanceMillis (4999);
    wake (*record); // a wake-up before the time: back to waiting
    EXPECT_TRUE (stillWaiting (result));

    time.clock.advanceMillis (1);
    wake (*record);
    ASSERT_EQ (result.wait_for (5s), std::future_status::ready);
    EXPECT_TRUE (result.get());
}

TEST (ListenerPeerWait, CancellationEndsTheWaitAtOnce)
{
    auto record = bareRecord();
    ListenerPeerWait wait (record, Clock::system());
    std::promise<bool> waited;
    auto result = waited.get_future();
    record->gatherTimeoutThread = std::thread ([&] { waited.set_value (wait.waitFor (60s)); });
    ASSERT_TRUE (stillWaiting (result));

    const auto start = std::chrono::steady_clock::now();
    record->cancelGatheringTimeout();
    EXPECT_LT (std::chrono::steady_clock::now() - start, 3s) << "the wait was for 60 s";
    EXPECT_FALSE (result.get());
    EXPECT_FALSE (record->gatherTimeoutThread.joinable());

    EXPECT_FALSE (wait.waitFor (1ms)) << "a cancelled listener never waits again";
}

TEST (ListenerPeerWait, AListenerThatIsGoneEndsTheThread)
{
    auto record = bareRecord();
    ListenerPeerWait wait (record, Clock::system());
    record.reset();
    EXPECT_FALSE (wait.waitFor (60s));
}
} // namespace
