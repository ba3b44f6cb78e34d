/*
 * Supplies the operating-system clock and StallAwareClock, which subtracts gaps during which the
 * process did not run. StallAwareClock's heartbeat thread takes readings on a schedule, so a stall
 * is recorded even when no caller asks for the time.
 */
#include "Clock.h"

#include <algorithm>
#include <chrono>

namespace orvane::service
{
namespace
{
class SystemClock final : public Clock
{
public:
    std::int64_t monotonicMillis() const override
    {
        using namespace std::chrono;
        return duration_cast<milliseconds> (steady_clock::now().time_since_epoch()).count();
    }

    std::int64_t wallClockMillis() const override
    {
        using namespace std::chrono;
        return duration_cast<milliseconds> (system_clock::now().time_since_epoch()).count();
    }
};
} // namespace

const Clock& Clock::system()
{
    // A function-local static gives a single instance, built on first use, with thread-safe
    // initialization.
    static const SystemClock clock;
    return clock;
}

StallAwareClock::StallAwareClock (const Clock& baseToUse, std::int64_t stallMsToUse, std::int64_t heartbeatMs)
    : base (baseToUse), stallMs (stallMsToUse), lastReading (baseToUse.monotonicMillis())
{
    if (heartbeatMs > 0)
        heartbeat = std::thread (
            [this, heartbeatMs]
            {
                std::unique_lock lock (heartbeatMutex);
                // The predicate form returns true only once stopping is set. Each time-out returns
                // false and takes a reading, which serves only to update lastReading and stalled.
                while (! heartbeatWake.wait_for (lock, std::chrono::milliseconds (heartbeatMs),
                                                 [this] { return stopping; }))
                    monotonicMillis();
            });
}

StallAwareClock::~StallAwareClock()
{
    {
        std::scoped_lock lock (heartbeatMutex);
        // stopping is set under the heartbeat mutex so the waiting thread cannot miss it between
        // its check and its wait.
        stopping = true;
    }
    heartbeatWake.notify_all();
    if (heartbeat.joinable())
        heartbeat.join();
}

std::int64_t StallAwareClock::monotonicMillis() const
{
    std::scoped_lock lock (mutex);
    const auto now = base.monotonicMillis();
    // With stallMs 2000 and readings at 10000 then 70000, the 60000 gap is added to stalled and
    // 10000 is returned: time stands still across the stall. A 1500 gap passes normally.
    if (now - lastReading > stallMs)
        stalled += now - lastReading;
    // max keeps lastReading from moving back if the base ever reads lower.
    lastReading = std::max (lastReading, now);
    return now - stalled;
}

std::int64_t StallAwareClock::stalledMillis() const
{
    std::scoped_lock lock (mutex);
    return stalled;
}
} // namespace orvane::service
