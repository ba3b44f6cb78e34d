#pragma once

#include "core/Clock.h"
#include "webrtc/MessageThreadPoster.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

/** The manager's message thread in virtual time: posted and delayed tasks wait in a queue until the test
    runs them on its own thread, which then plays the message thread. Delays are measured on the manual
    clock, so a 1000 ms purge costs nothing. */
class ManualMessageThread final : public MessageThreadPoster
{
public:
    explicit ManualMessageThread (ManualClock& clockToUse) : clock (clockToUse) {}

    void post (std::function<void()> task) override { schedule (0, std::move (task)); }

    void postAfter (int delayMs, std::function<void()> task) override
    {
        schedule (delayMs, std::move (task));
    }

    /** Runs every task that is due now, including those that the tasks post; returns how many ran. */
    int runDue()
    {
        int ran = 0;
        while (auto task = takeDue())
        {
            task();
            ++ran;
        }
        return ran;
    }

    /** Moves the clock forward in 1 ms steps, running each task at its due time. */
    void advanceMillis (std::int64_t milliseconds)
    {
        runDue();
        for (std::int64_t step = 0; step < milliseconds; ++step)
        {
            clock.advanceMillis (1);
            runDue();
        }
    }

    /** Runs due tasks (real time passing) until the condition holds; false after the time-out. */
    bool runUntil (const std::function<bool()>& done, int timeoutMs = 10000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
        for (;;)
        {
            runDue();
            if (done())
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    }

    std::size_t pendingCount() const
    {
        const std::lock_guard lock (mutex);
        return tasks.size();
    }

private:
    void schedule (int delayMs, std::function<void()> task)
    {
        const std::lock_guard lock (mutex);
        const auto due = clock.monotonicNanos() + std::int64_t{delayMs} * 1'000'000;
        tasks.emplace (std::make_pair (due, nextSequence++), std::move (task));
    }

    std::function<void()> takeDue()
    {
        const std::lock_guard lock (mutex);
        if (tasks.empty() || tasks.begin()->first.first > clock.monotonicNanos())
            return {};
        auto task = std::move (tasks.begin()->second);
        tasks.erase (tasks.begin());
        return task;
    }

    ManualClock& clock;
    mutable std::mutex mutex;
    std::map<std::pair<std::int64_t, std::uint64_t>, std::function<void()>> tasks; // by due time, then order
    std::uint64_t nextSequence = 0;
};
