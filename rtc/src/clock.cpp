/*
 * Returns steady time from a replaceable function pointer, falling back to
 * std::chrono::steady_clock when none is set.
 */
#include "clock.hpp"

#include <atomic>

namespace rtc::impl
{
namespace
{
std::atomic<SteadyClockFunction> testClock{nullptr};
}

std::chrono::steady_clock::time_point steadyNow()
{
    if (const auto clock = testClock.load (std::memory_order_relaxed))
        return clock();
    return std::chrono::steady_clock::now();
}

void setSteadyClockForTesting (SteadyClockFunction clock)
{
    testClock.store (clock);
}

} // namespace rtc::impl
