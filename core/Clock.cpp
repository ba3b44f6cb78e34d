/*
 * Provides the process-wide clock: one function-local SystemClock instance that reads the steady
 * clock for monotonic nanoseconds and the system clock for wall-clock milliseconds since the
 * epoch.
 */
#include "core/Clock.h"

#include <chrono>

namespace
{
class SystemClock final : public Clock
{
public:
    std::int64_t monotonicNanos() const override
    {
        using namespace std::chrono;
        return duration_cast<nanoseconds> (steady_clock::now().time_since_epoch()).count();
    }

    std::int64_t wallClockMillis() const override
    {
        using namespace std::chrono;
        return duration_cast<milliseconds> (system_clock::now().time_since_epoch()).count();
    }
};
} // namespace

Clock& Clock::system()
{
    static SystemClock clock;
    return clock;
}
