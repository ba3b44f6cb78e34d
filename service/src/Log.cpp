/*
 * Writes timestamped log lines to standard error, with a shared token bucket for lines that
 * unauthenticated requests can cause, and cuts studio ids out of logged paths. logUnauthenticated
 * makes its decision under its own lock and calls logLine only after releasing it.
 */
#include "Log.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

namespace orvane::service
{
void logLine (std::string_view text)
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t (now);
    std::tm utc{};
    // gmtime_r fills a local struct, so threads logging at once do not share one result.
    gmtime_r (&seconds, &utc);
    char stamp[32];
    std::strftime (stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);

    std::string line = std::string (stamp) + " ";
    for (char c : text)
        line.push_back (static_cast<unsigned char> (c) < 0x20 || c == 0x7f ? '?' : c);
    line.push_back ('\n');

    // One lock covers both the write and the flush, so lines from different threads never
    // interleave.
    static std::mutex mutex;
    std::scoped_lock lock (mutex);
    std::fwrite (line.data(), 1, line.size(), stderr);
    std::fflush (stderr);
}

void logUnauthenticated (std::string_view text)
{
    constexpr double perSecond = 10.0;
    constexpr double burst = 100.0;
    static std::mutex mutex;
    static double tokens = burst;
    static auto updated = std::chrono::steady_clock::now();
    static std::uint64_t dropped = 0;

    std::uint64_t droppedBefore = 0;
    {
        std::scoped_lock lock (mutex);
        const auto now = std::chrono::steady_clock::now();
        // The bucket refills with time and is capped at the burst: an empty bucket holds 3 tokens
        // after 0.3 seconds.
        tokens = std::min (burst, tokens + std::chrono::duration<double> (now - updated).count() * perSecond);
        updated = now;
        if (tokens < 1.0)
        {
            ++dropped;
            return;
        }
        tokens -= 1.0;
        // The dropped count is taken and reset under the lock. Its report line is written before
        // the passing line and spends no token.
        droppedBefore = std::exchange (dropped, 0);
    }
    if (droppedBefore > 0)
        logLine ("(" + std::to_string (droppedBefore) +
                 " lines caused by unauthenticated requests were dropped)");
    logLine (text);
}

std::string_view loggableStudioId (std::string_view studioId)
{
    // An id of 8 characters or fewer comes back whole.
    return studioId.substr (0, 8);
}

std::string loggablePath (std::string_view path)
{
    // /session/<id>/... and /listen/<id>/...: the second segment is the studio id.
    for (std::string_view prefix : {"/session/", "/listen/"})
    {
        if (! path.starts_with (prefix))
            continue;
        const auto idEnd = path.find ('/', prefix.size());
        const auto id = path.substr (prefix.size(), idEnd == std::string_view::npos ? std::string_view::npos
                                                                                    : idEnd - prefix.size());
        // An id of 8 characters or fewer has nothing to cut, and "control-token" is a fixed path
        // segment, so both keep the whole path. Otherwise "/session/0f8e7d6c5b4a/pause" becomes
        // "/session/0f8e7d6c.../pause".
        if (id.size() <= 8 || id == "control-token")
            break;
        return std::string (prefix) + std::string (loggableStudioId (id)) + "..." +
               std::string (idEnd == std::string_view::npos ? std::string_view() : path.substr (idEnd));
    }
    // Any other path is cut to 200 characters.
    return std::string (path.substr (0, 200));
}
} // namespace orvane::service
