#pragma once

#include <chrono>

namespace rtc::impl
{

using SteadyClockFunction = std::chrono::steady_clock::time_point (*)();

/** The monotonic time the library's periodic decisions use (report intervals). Tests replace it so that
    they need not sleep through the intervals. */
std::chrono::steady_clock::time_point steadyNow();

/** Replaces the clock; nullptr restores the system's. */
void setSteadyClockForTesting (SteadyClockFunction clock);

} // namespace rtc::impl
