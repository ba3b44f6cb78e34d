#pragma once

#include "rtc/global.hpp"

#include <optional>
#include <sstream>

namespace rtc::impl
{

/** True when a message of this level would reach the callback; lets callers skip formatting. */
bool logEnabled (LogLevel level);

/** Delivers one message to the installed callback (never while holding a lock of the caller's). */
void logMessage (LogLevel level, std::string message);

/** Builds a message with stream syntax and hands it over when the statement ends:
    `Log(LogLevel::Warning) << "DTLS handshake failed: " << reason;` */
class Log
{
public:
    explicit Log (LogLevel level) : mLevel (level)
    {
        if (logEnabled (level))
            mStream.emplace();
    }
    ~Log()
    {
        if (mStream)
            logMessage (mLevel, mStream->str());
    }

    Log (const Log&) = delete;
    Log& operator= (const Log&) = delete;

    template <typename T> Log& operator<< (const T& value)
    {
        if (mStream)
            *mStream << value;
        return *this;
    }

private:
    LogLevel mLevel;
    std::optional<std::ostringstream> mStream; // made only when the message will be delivered
};

} // namespace rtc::impl

#define RTC_LOG(level) ::rtc::impl::Log (::rtc::LogLevel::level)
