#pragma once

#include "core/Clock.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

/** Virtual time for the signalling thread. Its sleeper returns at once as long as the test has granted
    enough time, moving the manual clock forward; otherwise it blocks until the test grants more. So a test
    can let exactly 15 s of polling happen, look at the result, and go on, in a few real milliseconds. */
class SteppedTime
{
public:
    ManualClock clock;

    /** The function to give the client as its sleeper. */
    std::function<void (int)> sleeper()
    {
        return [this] (int milliseconds) { sleep (milliseconds); };
    }

    /** Grants the given virtual time and waits (real time) until the signalling thread has used it and
        waits for more. False when it did not get there in time. */
    bool advance (std::int64_t milliseconds, int timeoutMs = 5000)
    {
        std::unique_lock lock (mutex);
        budget += milliseconds;
        changed.notify_all();
        return changed.wait_for (lock, std::chrono::milliseconds (timeoutMs),
                                 [this] { return blocked && budget < pendingMs; });
    }

    /** Grants the given virtual time without waiting for the thread to use it. */
    void grant (std::int64_t milliseconds)
    {
        const std::lock_guard lock (mutex);
        budget += milliseconds;
        changed.notify_all();
    }

    /** Waits until the signalling thread is blocked in a sleep, without granting time. */
    bool waitUntilBlocked (int timeoutMs = 5000) { return advance (0, timeoutMs); }

    /** From now on every sleep returns at once (after a token real pause that keeps loops from spinning). */
    void runFreely()
    {
        const std::lock_guard lock (mutex);
        unlimited = true;
        changed.notify_all();
    }

    /** Back to stepping after runFreely, with nothing granted. */
    void stepAgain()
    {
        const std::lock_guard lock (mutex);
        unlimited = false;
        budget = 0;
    }

    /** Every sleep requested so far, in milliseconds. */
    std::vector<int> sleeps() const
    {
        const std::lock_guard lock (mutex);
        return requested;
    }

    std::int64_t nowMs() const { return clock.monotonicMillis(); }

private:
    void sleep (int milliseconds)
    {
        bool freely = false;
        {
            std::unique_lock lock (mutex);
            requested.push_back (milliseconds);
            pendingMs = milliseconds;
            while (! unlimited && budget < milliseconds)
            {
                blocked = true;
                changed.notify_all();
                changed.wait (lock);
            }
            blocked = false;
            if (! unlimited)
                budget -= milliseconds;
            clock.advanceMillis (milliseconds);
            freely = unlimited;
        }
        if (freely)
            std::this_thread::sleep_for (std::chrono::microseconds (50));
    }

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> requested;
    std::int64_t budget = 0;
    std::int64_t pendingMs = 0;
    bool blocked = false;
    bool unlimited = false;
};
