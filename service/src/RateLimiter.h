#pragma once

#include "Clock.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvane::service
{
/** A token bucket: requests per second once the burst is spent. A rate of 0 switches the limit off. */
struct RateLimit
{
    double perSecond = 20.0;
    double burst = 60.0;
};

/** Decides whether a client address may make one more request. */
class RequestLimiter
{
public:
    virtual ~RequestLimiter() = default;

    /** Takes one token from the address's bucket; false when it is empty. */
    virtual bool allow (std::string_view address) = 0;

    /** Forgets what no longer matters (called about once a second). */
    virtual void removeIdle() = 0;
};

/** Per-client-address token buckets in this process. The table is bounded: when it is full of clients that
   are still spending, a new address is refused, so a flood of addresses costs bounded memory. */
class RateLimiter final : public RequestLimiter
{
public:
    RateLimiter (const Clock& clock, RateLimit limit, std::size_t maxClients = 65536);

    /** Takes one token from the address's bucket; false when it is empty. */
    bool allow (std::string_view address) override;

    /** Forgets clients whose buckets have refilled completely (they are indistinguishable from new ones). */
    void removeIdle() override;

    std::size_t clientCount() const;

private:
    struct Bucket
    {
        double tokens = 0;
        std::int64_t updatedMs = 0;
    };

    double refilled (const Bucket& bucket, std::int64_t now) const;
    void removeIdleLocked (std::int64_t now);

    const Clock& clock;
    const RateLimit limit;
    const std::size_t maxClients;

    mutable std::mutex mutex;
    std::unordered_map<std::string, Bucket> buckets; // guarded by mutex
};
} // namespace orvane::service
