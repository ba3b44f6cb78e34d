#pragma once

#include <atomic>
#include <cstdint>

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
} // namespace orvane::service
