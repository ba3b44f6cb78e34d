#pragma once

#include <atomic>
#include <cstdint>

/** Time sources used by code that measures ages and durations. Production code uses the system clocks;
    tests inject a ManualClock so that minutes of behaviour run in microseconds. */
class Clock
{
public:
    virtual ~Clock() = default;

    /** Monotonic time in nanoseconds; only differences are meaningful. */
    virtual std::int64_t monotonicNanos() const = 0;

    /** Wall-clock time in milliseconds since 1970-01-01 UTC. */
    virtual std::int64_t wallClockMillis() const = 0;

    std::int64_t monotonicMillis() const { return monotonicNanos() / 1'000'000; }

    /** The process-wide clock backed by the operating system. */
    static Clock& system();
};

/** A clock that only moves when told to. Safe to read from several threads while one thread advances it. */
class ManualClock final : public Clock
{
public:
    explicit ManualClock (std::int64_t startNanos = 1'000'000'000,
                          std::int64_t startWallMillis = 1'700'000'000'000)
        : nanos (startNanos), wallMillis (startWallMillis)
    {
    }

    std::int64_t monotonicNanos() const override { return nanos.load(); }
    std::int64_t wallClockMillis() const override { return wallMillis.load(); }

    /** Moves both clocks forward. */
    void advanceNanos (std::int64_t delta)
    {
        nanos += delta;
        wallMillis += delta / 1'000'000;
    }
    void advanceMillis (std::int64_t delta) { advanceNanos (delta * 1'000'000); }
    void advanceSeconds (double seconds) { advanceNanos (static_cast<std::int64_t> (seconds * 1e9)); }

    /** Sets the wall clock alone, as when the user changes the system time. */
    void setWallClockMillis (std::int64_t ms) { wallMillis = ms; }

private:
    std::atomic<std::int64_t> nanos;
    std::atomic<std::int64_t> wallMillis;
};
