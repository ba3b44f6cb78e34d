#include "Log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace orvane::service
{
void logLine (std::string_view text)
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t (now);
    std::tm utc{};
    gmtime_r (&seconds, &utc);
    char stamp[32];
    std::strftime (stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);

    std::string line = std::string (stamp) + " ";
    for (char c : text)
        line.push_back (static_cast<unsigned char> (c) < 0x20 || c == 0x7f ? '?' : c);
    line.push_back ('\n');

    static std::mutex mutex;
    std::scoped_lock lock (mutex);
    std::fwrite (line.data(), 1, line.size(), stderr);
    std::fflush (stderr);
}

std::string_view loggableStudioId (std::string_view studioId)
{
    return studioId.substr (0, 8);
}
} // namespace orvane::service
