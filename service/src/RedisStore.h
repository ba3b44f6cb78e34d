#pragma once

#include "Clock.h"
#include "Random.h"
#include "RateLimiter.h"
#include "RedisClient.h"
#include "SessionStore.h"
#include "StudioKeys.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::service
{
/** The sessions and listeners in Redis, shared by every instance of the service that uses the same Redis.

    Each operation is one Lua script, so its checks and changes happen at once however many instances call
    at the same moment: two instances admitting the 8th and 9th listener, or two machines claiming one studio
    id, find one winner. No instance keeps anything of its own.

    Time: the scripts compare times that the calling instance passes in, read from its injected clock's wall
    time (so tests move time on a manual clock as with the in-memory store). The instances' clocks must agree
    (NTP keeps them within milliseconds, far below the 30 s and 120 s time-outs). Sessions leave Redis through
    the sweep that every instance runs once a second (and that a refusal at a cap runs on a few due sessions),
    never by key expiry, so the per-address counts and the bytes of stored descriptions stay exact.

    Keys: everything lives under the prefix. A session's keys are named by the SHA-256 of its studio id, so no
    id, however odd (spaces, newlines, "*", "{}", any length), can name or reach another key; listener ids are
    fields of the session's hashes, compared exactly. */
class RedisStore final : public Store
{
public:
    RedisStore (RedisClient& redis, const Clock& clock, RandomSource& random, StoreLimits limits,
                std::string prefix = "orvane:");

    Outcome<std::string> issueControlToken (std::string_view studioId, std::string_view address) override;
    Outcome<Done> reportSession (std::string_view studioId, std::string_view token, std::string_view address,
                                 const SessionReport& report) override;
    Outcome<Done> setPaused (std::string_view studioId, std::string_view token, std::string_view address,
                             bool paused) override;
    Outcome<Done> endSession (std::string_view studioId, std::string_view token,
                              std::string_view address) override;
    Outcome<ListenerTable> listenerTable (std::string_view studioId, std::string_view token,
                                          std::string_view address) override;
    Outcome<Done> storeOffer (std::string_view studioId, std::string_view listenerId, std::string_view token,
                              std::string_view address, SdpBundle offer, int bufferMs) override;
    Outcome<SdpBundle> answerOf (std::string_view studioId, std::string_view listenerId,
                                 std::string_view token, std::string_view address) override;
    Outcome<Done> dropListener (std::string_view studioId, std::string_view listenerId,
                                std::string_view token, std::string_view address) override;
    bool isHeldBy (std::string_view studioId, std::string_view address) const override;

    Outcome<JoinedListener> join (std::string_view studioId, std::string_view address) override;
    Outcome<ListenerView> visit (std::string_view studioId, std::string_view listenerId,
                                 std::string_view key) override;
    Outcome<Done> storeAnswer (std::string_view studioId, std::string_view listenerId, std::string_view key,
                               std::uint64_t offerSeq, SdpBundle answer) override;
    Outcome<Done> setListening (std::string_view studioId, std::string_view listenerId, std::string_view key,
                                bool listening) override;
    Outcome<Done> leave (std::string_view studioId, std::string_view listenerId,
                         std::string_view key) override;
    bool isListener (std::string_view studioId, std::string_view listenerId,
                     std::string_view key) const override;

    void removeExpired() override;
    std::size_t sessionCount() const override;
    std::size_t listenerCount() const override;
    std::size_t storedSdpBytes() const override;

    /** The name of the Redis hash that holds the session of a studio id (for tests and operators). */
    std::string sessionKey (std::string_view studioId) const;

private:
    /** Runs a session script; the reply's first element is "ok" or the name of a refusal. */
    std::optional<RedisValue> runSession (const RedisScript& script, std::string_view studioId,
                                          std::string_view address,
                                          std::vector<std::string_view> arguments) const;

    RedisClient& redis;
    const Clock& clock;
    RandomSource& random;
    const StoreLimits limits;
    const std::string prefix;
};

/** Studio key bindings in a Redis hash (field: SHA-256 of the studio id, value: SHA-256 of the key), so that
    every instance agrees on them and they outlive restarts of the service. */
class RedisStudioKeys final : public StudioKeys
{
public:
    RedisStudioKeys (RedisClient& redis, std::size_t maxStudios, std::string prefix = "orvane:");

    Verdict prove (std::string_view studioId, std::string_view key,
                   const std::function<bool()>& mayBind) override;
    std::size_t size() const override;

private:
    RedisClient& redis;
    const std::size_t maxStudios;
    const std::string table;
};

/** Diagnostic reports in Redis, one string per report named by its reference, so that whichever instance
    received a report, every instance and the operator find it by the reference the user was given:
    GET <prefix>report:<reference>; the list <prefix>reports holds the references in the order they came. A
    byte budget keeps reports from crowding out the sessions. */
class RedisReportArchive
{
public:
    RedisReportArchive (RedisClient& redis, std::size_t maxBytes, std::string prefix = "orvane:");

    /** Stores the report's line; false with a reason when Redis cannot take it (unreachable, budget spent).
     */
    bool append (std::string_view reference, std::string_view line, std::string& error);

    /** The report's line, when there is one. */
    std::optional<std::string> find (std::string_view reference) const;

private:
    RedisClient& redis;
    const std::size_t maxBytes;
    const std::string prefix;
};

/** Token buckets per client address in Redis, counted across every instance. While Redis cannot be reached
    requests are let through: the store refuses them anyway. */
class RedisRateLimiter final : public RequestLimiter
{
public:
    RedisRateLimiter (RedisClient& redis, const Clock& clock, RateLimit limit, std::string name,
                      std::string prefix = "orvane:");

    bool allow (std::string_view address) override;
    void removeIdle() override {} // Redis expires idle buckets itself

private:
    RedisClient& redis;
    const Clock& clock;
    const RateLimit limit;
    const std::string keyPrefix;
};
} // namespace orvane::service
