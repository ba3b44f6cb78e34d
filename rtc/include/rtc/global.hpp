#pragma once

#include "common.hpp"

namespace rtc
{

/** Severity of a library message; a message reaches the callback when its level is at or below the
    configured one (None silences everything). */
enum class LogLevel : int
{
    None = 0,
    Fatal = 1,
    Error = 2,
    Warning = 3,
    Info = 4,
    Debug = 5,
    Verbose = 6
};

using LogCallback = std::function<void (LogLevel level, std::string message)>;

/** Routes the library's messages up to and including `level` to `callback`, which may be called from any of
    the library's threads. Without a callback the messages go to standard error. Can be called again at any
    time to change the level or the callback. */
void InitLogger (LogLevel level, LogCallback callback = nullptr);

} // namespace rtc
