#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace orvane::service
{
/** Time sources of the service. Expiry, rate limits and TURN credential lifetimes all read an injected
    clock, so tests can move time by hours without sleeping. */
class Clock
{
public:
    virtual ~Clock() = default;

    /** Monotonic time in milliseconds; only differences are meaningful. */
    virtual std::int64_t monotonicMillis() const = 0;

    /** Wall-clock time in milliseconds since 1970-01-01 UTC. */
    virtual std::int64_t wallClockMillis() const = 0;

    /** The clock backed by the operating system. */
    static const Clock& system();
};

/** A clock that only moves when told to. Safe to read from several threads while one thread advances it. */
class ManualClock final : public Clock
{
public:
    explicit ManualClock (std::int64_t startMonotonicMillis = 1'000'000,
                          std::int64_t startWallMillis = 1'700'000'000'000)
        : monotonic (startMonotonicMillis), wall (startWallMillis)
    {
    }

    std::int64_t monotonicMillis() const override { return monotonic.load(); }
    std::int64_t wallClockMillis() const override { return wall.load(); }

    /** Moves both clocks forward by the same amount. */
    void advanceMillis (std::int64_t delta)
    {
        monotonic += delta;
        wall += delta;
    }

    void advanceSeconds (std::int64_t seconds) { advanceMillis (seconds * 1000); }

private:
    std::atomic<std::int64_t> monotonic; // written by the test thread, read by any
    std::atomic<std::int64_t> wall;      // written by the test thread, read by any
};
/** A monotonic time that stands still while this process does not run (stopped by a signal, a suspended
    virtual machine, a machine that slept). Expiry judged by it does not count the time the service could not
    hear anyone against those it could not hear: a service that runs again after a minute does not first
    drop every page whose polls waited for it. A heartbeat reads the base clock every heartbeatMs; any
    reading (the heartbeat's or a caller's) that finds more than stallMs since the one before takes the
    whole gap as a stall. Wall-clock time passes through unchanged. For one process's own state only: the
    instances of a shared store must agree on one clock. */
class StallAwareClock final : public Clock
{
public:
    /** heartbeatMs 0: no heartbeat thread (the caller reads often enough, as the tests do). */
    explicit StallAwareClock (const Clock& base, std::int64_t stallMs = 2'000,
                              std::int64_t heartbeatMs = 250);
    ~StallAwareClock() override;

    StallAwareClock (const StallAwareClock&) = delete;
    StallAwareClock& operator= (const StallAwareClock&) = delete;

    std::int64_t monotonicMillis() const override;
    std::int64_t wallClockMillis() const override { return base.wallClockMillis(); }

    /** Time taken as stalls so far. */
    std::int64_t stalledMillis() const;

private:
    const Clock& base;
    const std::int64_t stallMs;

    mutable std::mutex mutex;
    mutable std::int64_t lastReading; // guarded by mutex
    mutable std::int64_t stalled = 0; // guarded by mutex

    std::mutex heartbeatMutex;
    std::condition_variable heartbeatWake;
    bool stopping = false; // guarded by heartbeatMutex
    std::thread heartbeat;
};
} // namespace orvane::service
