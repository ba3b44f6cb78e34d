#include "webrtc/ListenerPeer.h"

#include <gtest/gtest.h>

#include <future>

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

TEST (ListenerPeerWait, EndsWhenItsClockHasPassedTheTimeAndNotBefore)
{
    ManualClock clock;
    auto record = bareRecord();
    ListenerPeerWait wait (record, clock);
    auto result = std::async (std::launch::async, [&] { return wait.waitFor (5000ms); });

    ASSERT_TRUE (stillWaiting (result));
    clock.advanceMillis (4999);
    record->cancelSignal.notify_all(); // a wake-up before the time: back to waiting
    EXPECT_TRUE (stillWaiting (result));

    clock.advanceMillis (1);
    record->cancelSignal.notify_all();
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
    EXPECT_LT (std::chrono::steady_clock::now() - start, 1s);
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
