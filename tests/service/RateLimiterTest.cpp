/*
 * Tests a per-address token bucket on a manual clock, so refills are exact. The first option is
 * the refill rate per second and the second the burst size. An optional third constructor argument
 * bounds how many addresses are tracked.
 */
#include "RateLimiter.h"

#include <gtest/gtest.h>

using namespace orvane::service;

TEST (RateLimiter, AllowsTheBurstThenTheSustainedRate)
{
    ManualClock clock;
    // Worked: the burst allows 5 at once. After 499 ms at 2 per second the bucket holds 0.998
    // tokens, which is refused; at 500 ms it holds exactly one.
    RateLimiter limiter (clock, {2.0, 5.0});
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE (limiter.allow ("192.0.2.1")) << i;
    EXPECT_FALSE (limiter.allow ("192.0.2.1"));
    clock.advanceMillis (499);
    EXPECT_FALSE (limiter.allow ("192.0.2.1"));
    clock.advanceMillis (1);
    EXPECT_TRUE (limiter.allow ("192.0.2.1"));
    EXPECT_FALSE (limiter.allow ("192.0.2.1"));
}

TEST (RateLimiter, CountsEachAddressOnItsOwn)
{
    ManualClock clock;
    RateLimiter limiter (clock, {1.0, 1.0});
    EXPECT_TRUE (limiter.allow ("192.0.2.1"));
    EXPECT_FALSE (limiter.allow ("192.0.2.1"));
    EXPECT_TRUE (limiter.allow ("192.0.2.2"));
}

TEST (RateLimiter, NeverSavesUpMoreThanTheBurst)
{
    ManualClock clock;
    // After an hour at 10 per second the bucket still holds only the burst of 3.
    RateLimiter limiter (clock, {10.0, 3.0});
    limiter.allow ("192.0.2.1");
    clock.advanceSeconds (3600);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE (limiter.allow ("192.0.2.1"));
    EXPECT_FALSE (limiter.allow ("192.0.2.1"));
}

TEST (RateLimiter, ARateOfZeroSwitchesTheLimitOff)
{
    ManualClock clock;
    // Rate 0 allows every request and stores no client at all.
    RateLimiter limiter (clock, {0.0, 1.0});
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE (limiter.allow ("192.0.2.1"));
    EXPECT_EQ (limiter.clientCount(), 0u);
}

TEST (RateLimiter, KeepsItsTableBoundedAndForgetsIdleClients)
{
    ManualClock clock;
    // A table of 3 whose buckets are all partly used refuses a fourth address. After 1 s at rate 1
    // each bucket is back at its burst of 2 and can be replaced, and 10 s later removeIdle drops
    // every entry.
    RateLimiter limiter (clock, {1.0, 2.0}, 3);
    EXPECT_TRUE (limiter.allow ("192.0.2.1"));
    EXPECT_TRUE (limiter.allow ("192.0.2.2"));
    EXPECT_TRUE (limiter.allow ("192.0.2.3"));
    EXPECT_FALSE (limiter.allow ("192.0.2.4")) << "a full table of active clients refuses newcomers";
    clock.advanceSeconds (1);
    EXPECT_TRUE (limiter.allow ("192.0.2.4")) << "clients whose buckets refilled make room";
    clock.advanceSeconds (10);
    limiter.removeIdle();
    EXPECT_EQ (limiter.clientCount(), 0u);
}
