#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testsupport
{
/** Reads a pipe until its writer closes it and hands over every line (without its line break, a carriage
    return before it included), the last one also when no line break ends it. Closes the descriptor. */
inline void readLinesUntilClosed (int fd, const std::function<void (std::string)>& onLine)
{
    std::string pending;
    char buffer[4096];
    for (;;)
    {
        const auto got = ::read (fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        pending.append (buffer, static_cast<std::size_t> (got));
        for (auto newline = pending.find ('\n'); newline != std::string::npos; newline = pending.find ('\n'))
        {
            std::string line = pending.substr (0, newline);
            pending.erase (0, newline + 1);
            if (! line.empty() && line.back() == '\r')
                line.pop_back();
            onLine (std::move (line));
        }
    }
    if (! pending.empty())
        onLine (std::move (pending));
    ::close (fd);
}

/** The lines of a text without their line breaks (a carriage return before one included). */
inline std::vector<std::string> splitLines (const std::string& text)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size())
    {
        auto end = text.find ('\n', start);
        if (end == std::string::npos)
            end = text.size();
        auto line = text.substr (start, end - start);
        if (! line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back (std::move (line));
        start = end + 1;
    }
    return lines;
}

/** Lines a reader thread collects from a child process while the test waits for some of them. */
class CapturedLines
{
public:
    void add (std::string line)
    {
        std::scoped_lock lock (mutex);
        lines.push_back (std::move (line));
    }

    /** Waits for a line that contains the text, looking at lines from index fromLine on; returns the line and
        sets foundAt (when given) to its index. */
    std::optional<std::string> waitFor (std::string_view text, std::chrono::milliseconds timeout,
                                        std::size_t fromLine = 0, std::size_t* foundAt = nullptr)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (std::size_t next = fromLine;;)
        {
            {
                std::scoped_lock lock (mutex);
                for (; next < lines.size(); ++next)
                {
                    if (lines[next].find (text) != std::string::npos)
                    {
                        if (foundAt != nullptr)
                            *foundAt = next;
                        return lines[next];
                    }
                }
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for (std::chrono::milliseconds (25));
        }
    }

    std::size_t count()
    {
        std::scoped_lock lock (mutex);
        return lines.size();
    }

    /** Every line so far, each ended by a line break, for failure messages. */
    std::string joined()
    {
        std::scoped_lock lock (mutex);
        std::string text;
        for (const auto& line : lines)
            text += line + "\n";
        return text;
    }

private:
    std::mutex mutex;
    std::vector<std::string> lines; // guarded by mutex
};
} // namespace testsupport
