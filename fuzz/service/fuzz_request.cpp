// Requests as a stranger on the network could send them. The first byte chooses how the rest is read:
// as raw bytes through the check of request heads (and, when a head passes, its method, path and headers
// with the body into the service), or as fields (method, path, headers, body) straight into the service.
// Every reply must be well-formed: a status from 200 to 599 and a JSON body where JSON is promised.

#include "Api.h"
#include "Clock.h"
#include "Random.h"
#include "RequestHead.h"
#include "ServiceConfig.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

using namespace orvane::service;

namespace
{
/** Predictable bytes: the fuzzer explores paths, not randomness. */
class CountingRandom final : public RandomSource
{
public:
    void fill (std::span<unsigned char> bytes) override
    {
        // Each byte is next * 37 + 11 cut to 8 bits, with next counting across all calls: 11, 48,
        // 85 and so on. Because 37 is odd, 256 consecutive bytes take every value once.
        for (auto& byte : bytes)
            byte = static_cast<unsigned char> (next++ * 37 + 11);
    }

private:
    // Kept across inputs, since the service is a single static, so the bytes an input sees depend
    // on the runs before it.
    unsigned next = 0;
};

struct Service
{
    // Built once per process by service(): the data folder, clock and stored studios carry over
    // between inputs.
    Service()
    {
        const char* home = std::getenv ("HOME");
        // Falls back to /tmp when HOME is unset.
        config.dataDir = std::filesystem::path (home != nullptr ? home : "/tmp") / "service-fuzz-data";
        config.maxStudios = 1000;
        config.diagnosticStorage.maxFileBytes = 1 << 20;
        config.diagnosticStorage.minFreeBytes = 0;
        config.turnUrls = {"turn:turn.example.invalid:3478"};
        config.turnSecret = "fuzz-secret";
        // Declared last, api is destroyed before the config, clock and random source it is built
        // from.
        api = std::make_unique<Api> (config, clock, random);
    }

    ServiceConfig config;
    ManualClock clock;
    CountingRandom random;
    std::unique_ptr<Api> api;
};

Service& service()
{
    static Service instance;
    return instance;
}

void check (const ApiResponse& reply)
{
    if (reply.status < 200 || reply.status > 599)
        std::abort();
    // A reply labelled JSON that parseJson rejects counts as malformed.
    if (reply.contentType == "application/json" && ! parseJson (reply.body))
        std::abort();
}

std::string lowered (std::string text)
{
    // ASCII-only lowering, free of the locale, since header names compare regardless of case.
    for (auto& c : text)
        c = static_cast<char> (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

/** The request a passed head describes, with the headers the service reads. */
ApiRequest requestOf (const HeadVerdict& head, std::string body)
{
    ApiRequest request;
    const auto lineEnd = head.head.find ("\r\n");
    const std::string line = head.head.substr (0, lineEnd);
    // The method is the request line's text before its first space.
    request.method = line.substr (0, line.find (' '));
    request.path = head.path;
    request.body = std::move (body);
    request.clientAddress = "2001:db8::1";
    for (std::size_t position = lineEnd + 2; position < head.head.size();)
    {
        const auto next = head.head.find ("\r\n", position);
        const std::string header = head.head.substr (position, next - position);
        position = next + 2;
        const auto colon = header.find (':');
        // A line without a colon is not a header and is skipped.
        if (colon == std::string::npos)
            continue;
        const auto name = lowered (header.substr (0, colon));
        auto value = header.substr (colon + 1);
        // Leading spaces and tabs are dropped; a value of only white space becomes empty, because
        // erase (0, npos) clears it.
        value.erase (0, value.find_first_not_of (" \t"));
        // Only these five headers reach the request; for a repeated one the last wins.
        if (name == "content-type")
            request.contentType = value;
        else if (name == "origin")
            request.origin = value;
        else if (name == "x-studio-key")
            request.studioKey = value;
        else if (name == "x-session-token")
            request.sessionToken = value;
        else if (name == "x-listener-key")
            request.listenerKey = value;
    }
    return request;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    auto& fuzzed = service();
    FuzzedDataProvider input (data, size);
    // Bit 0 chooses the reading and bit 0x10 asks for upkeep. FuzzedDataProvider takes integers
    // from the end of the data, so the raw bytes at the front stay for the head.
    const auto mode = input.ConsumeIntegral<std::uint8_t>();
    // Up to 200 s per input, so time-dependent paths such as expiries are reached over successive
    // runs.
    fuzzed.clock.advanceMillis (input.ConsumeIntegralInRange<std::int64_t> (0, 200'000));

    if (mode % 2 == 0)
    {
        const auto bytes = input.ConsumeRemainingBytesAsString();
        // The callback lets examineHead apply the service's own body limit for the path it found.
        const auto head = examineHead (
            bytes, HeadLimits{}, [&] (std::string_view path) { return fuzzed.api->maxBodyBytesFor (path); });
        if (head.kind != HeadVerdict::Kind::Complete)
            return 0;
        if (head.headBytes > bytes.size() || head.head.size() > head.headBytes)
            std::abort(); // the passed head is never longer than what arrived
        // substr clamps when fewer body bytes arrived than announced; the check above keeps
        // headBytes within the data.
        auto request = requestOf (head, bytes.substr (head.headBytes, head.bodyBytes));
        // A request that screen refuses is checked as refused and never reaches handle.
        if (auto refusal = fuzzed.api->screen (request))
            check (*refusal);
        else
            check (fuzzed.api->handle (request));
        return 0;
    }

    static const char* const methods[] = {"GET", "POST", "DELETE", "HEAD", "PUT", "OPTIONS"};
    static const char* const prefixes[] = {"/session/",
                                           "/listen/",
                                           "/session/control-token",
                                           "/session/update",
                                           "/support/diagnostic",
                                           "/turn-credentials",
                                           "/static/",
                                           "/pelko",
                                           "/version"};
    ApiRequest request;
    request.method = methods[input.ConsumeIntegralInRange<std::size_t> (0, std::size (methods) - 1)];
    // A route prefix plus up to 160 arbitrary characters, so each route family is reached with any
    // suffix.
    request.path = prefixes[input.ConsumeIntegralInRange<std::size_t> (0, std::size (prefixes) - 1)] +
                   input.ConsumeRandomLengthString (160);
    if (input.ConsumeBool())
        request.query["sessionId"] = input.ConsumeRandomLengthString (70);
    if (input.ConsumeBool())
        request.query["listenerId"] = input.ConsumeRandomLengthString (40);
    request.clientAddress =
        input.ConsumeBool() ? "192.0.2." + std::to_string (input.ConsumeIntegral<std::uint8_t>())
                            : "2001:db8:" + std::to_string (input.ConsumeIntegral<std::uint8_t>()) + "::1";
    if (input.ConsumeBool())
        request.contentType =
            input.ConsumeBool() ? std::string ("application/json") : input.ConsumeRandomLengthString (40);
    if (input.ConsumeBool())
        request.origin = input.ConsumeRandomLengthString (40);
    if (input.ConsumeBool())
        request.studioKey =
            input.ConsumeBool()
                ? std::string (64, static_cast<char> ('0' + input.ConsumeIntegralInRange<int> (0, 9)))
                : input.ConsumeRandomLengthString (70);
    if (input.ConsumeBool())
        request.sessionToken = input.ConsumeRandomLengthString (70);
    if (input.ConsumeBool())
        request.listenerKey = input.ConsumeRandomLengthString (70);
    // Marked overloaded for about one input in 32.
    request.overloaded = input.ConsumeIntegralInRange<int> (0, 31) == 0;
    request.body = input.ConsumeRemainingBytesAsString();
    check (fuzzed.api->handle (request));
    // The body above consumed all remaining bytes, so remaining_bytes() is always 0 here and bit
    // 0x10 alone decides whether upkeep runs.
    if (input.remaining_bytes() == 0 && (mode & 0x10) != 0)
        fuzzed.api->upkeep();
    return 0;
}
