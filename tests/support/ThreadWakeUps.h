#pragma once

// What the kernel counts for each thread of this process: how often it went to sleep of its own accord
// (each such sleep ends in a wake-up) and how much CPU time it used. Linux only: read from /proc.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace testsupport
{
struct ThreadCounters
{
    std::string name;
    std::int64_t voluntarySwitches = 0;
    std::int64_t cpuNanos = 0;
};

/** Every thread of this process by thread id. */
inline std::map<int, ThreadCounters> threadCounters()
{
    std::map<int, ThreadCounters> threads;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator ("/proc/self/task", error))
    {
        ThreadCounters counters;
        std::ifstream comm (entry.path() / "comm");
        std::getline (comm, counters.name);
        std::ifstream status (entry.path() / "status");
        for (std::string line; std::getline (status, line);)
            if (line.rfind ("voluntary_ctxt_switches:", 0) == 0)
                counters.voluntarySwitches = std::stoll (line.substr (line.find (':') + 1));
        std::ifstream (entry.path() / "schedstat") >> counters.cpuNanos;
        threads[std::stoi (entry.path().filename().string())] = counters;
    }
    return threads;
}

/** The voluntary switches of the threads with this name, summed; 0 when none runs. */
inline std::int64_t wakeUpsOfThreadsNamed (const std::string& name)
{
    std::int64_t total = 0;
    for (const auto& [id, counters] : threadCounters())
        if (counters.name == name)
            total += counters.voluntarySwitches;
    return total;
}
} // namespace testsupport
