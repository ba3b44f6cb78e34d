/*
 * Keeps one token bucket per client address in a map under one mutex, refilling a bucket from the
 * clock's monotonic milliseconds only when it is touched. When the table is full, buckets that
 * have refilled completely are dropped first; if it is still full, the new address is refused.
 */
#include "RateLimiter.h"

#include <algorithm>

namespace orvane::service
{
RateLimiter::RateLimiter (const Clock& clockToUse, RateLimit limitToUse, std::size_t maxClientsToKeep)
    : clock (clockToUse), limit (limitToUse), maxClients (maxClientsToKeep)
{
}

bool RateLimiter::allow (std::string_view address)
{
    // Without a positive rate every request passes and the table is left alone.
    if (limit.perSecond <= 0)
        return true;

    std::scoped_lock lock (mutex);
    const auto now = clock.monotonicMillis();
    auto it = buckets.find (std::string (address));
    if (it == buckets.end())
    {
        if (buckets.size() >= maxClients)
            removeIdleLocked (now);
        if (buckets.size() >= maxClients)
            return false;
        // A new bucket starts full at the burst.
        it = buckets.emplace (std::string (address), Bucket{limit.burst, now}).first;
    }

    Bucket& bucket = it->second;
    bucket.tokens = refilled (bucket, now);
    bucket.updatedMs = now;
    if (bucket.tokens < 1.0)
        return false;
    bucket.tokens -= 1.0;
    return true;
}

void RateLimiter::removeIdle()
{
    std::scoped_lock lock (mutex);
    removeIdleLocked (clock.monotonicMillis());
}

std::size_t RateLimiter::clientCount() const
{
    std::scoped_lock lock (mutex);
    return buckets.size();
}

double RateLimiter::refilled (const Bucket& bucket, std::int64_t now) const
{
    const double elapsedSeconds =
        static_cast<double> (std::max<std::int64_t> (0, now - bucket.updatedMs)) / 1000.0;
    return std::min (limit.burst, bucket.tokens + elapsedSeconds * limit.perSecond);
}

void RateLimiter::removeIdleLocked (std::int64_t now)
{
    // A bucket back at the burst matches a new one, which also starts full, so erasing it changes
    // no later answer.
    std::erase_if (buckets, [&] (const auto& entry) { return refilled (entry.second, now) >= limit.burst; });
}
} // namespace orvane::service
