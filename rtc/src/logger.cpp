/*
 * Keeps one process-wide log level and optional callback, and sends each message that passes the
 * level to that callback, or to std::clog when none is installed. InitLogger replaces both.
 * logMessage checks the level without locking, copies the shared callback pointer under the mutex
 * and calls it only after releasing the lock, so a callback replaced meanwhile stays alive until
 * the call in progress ends.
 */
#include "logger.hpp"

#include <atomic>
#include <iostream>
#include <mutex>

namespace rtc
{
namespace
{

struct LoggerState
{
    // A message passes when its level's integer value is at most this one; it is atomic because
    // logEnabled reads it without the mutex.
    std::atomic<int> level{static_cast<int> (LogLevel::Warning)};
    std::mutex mutex; // guards callback
    std::shared_ptr<const LogCallback> callback;
};

LoggerState& state()
{
    static LoggerState instance;
    return instance;
}

const char* levelName (LogLevel level)
{
    switch (level)
    {
    case LogLevel::Fatal:
        return "FATAL";
    case LogLevel::Error:
        return "ERROR";
    case LogLevel::Warning:
        return "WARN";
    case LogLevel::Info:
        return "INFO";
    case LogLevel::Debug:
        return "DEBUG";
    case LogLevel::Verbose:
        return "VERBOSE";
    case LogLevel::None:
        break;
    }
    return "";
}

} // namespace

void InitLogger (LogLevel level, LogCallback callback)
{
    auto& s = state();
    std::shared_ptr<const LogCallback> shared;
    if (callback)
        shared = std::make_shared<const LogCallback> (std::move (callback));
    {
        std::lock_guard lock (s.mutex);
        s.callback = std::move (shared);
    }
    s.level = static_cast<int> (level);
}

namespace impl
{

bool logEnabled (LogLevel level)
{
    // None never passes, whatever the stored level is.
    return level != LogLevel::None &&
           static_cast<int> (level) <= state().level.load (std::memory_order_relaxed);
}

void logMessage (LogLevel level, std::string message)
{
    if (! logEnabled (level))
        return;
    auto& s = state();
    std::shared_ptr<const LogCallback> callback;
    {
        std::lock_guard lock (s.mutex);
        callback = s.callback;
    }
    if (callback)
    {
        try
        {
            (*callback) (level, std::move (message));
        }
        catch (...)
        {
            // A failing log sink must not take the transport down with it.
        }
        return;
    }
    std::clog << "rtc " << levelName (level) << ": " << message << '\n';
}

} // namespace impl
} // namespace rtc
