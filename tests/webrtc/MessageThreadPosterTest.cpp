/*
 * Checks that MessageThreadPoster::juceMessageThread() queues tasks for the JUCE message thread. A
 * task posted from another thread waits until MessageLoop delivers pending messages, then runs on
 * the message thread. postAfter holds a task back for at least its delay.
 */
#include "webrtc/MessageThreadPoster.h"
#include "harness/MessageLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{
TEST (JuceMessageThreadPoster, RunsPostedTasksOnTheMessageThreadFromAnyThread)
{
    MessageLoop messages;
    std::atomic<bool> ranOnMessageThread{false};
    std::thread poster (
        [&]
        {
            MessageThreadPoster::juceMessageThread().post (
                [&] { ranOnMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread(); });
        });
    poster.join();

    EXPECT_FALSE (ranOnMessageThread.load()) << "nothing runs until the message thread gets to it";
    messages.deliverPending();
    EXPECT_TRUE (ranOnMessageThread.load());
}

TEST (JuceMessageThreadPoster, RunsDelayedTasksAfterTheirDelay)
{
    MessageLoop messages;
    bool ran = false;
    const auto start = juce::Time::getMillisecondCounter();
    MessageThreadPoster::juceMessageThread().postAfter (150, [&] { ran = true; });

    // Pumping for 50 ms is well short of the 150 ms delay, so the task must not have run yet.
    messages.pumpFor (50);
    EXPECT_FALSE (ran);
    ASSERT_TRUE (messages.pumpUntil ([&] { return ran; }, 5000));
    EXPECT_GE (juce::Time::getMillisecondCounter() - start, 150u);
}
} // namespace
