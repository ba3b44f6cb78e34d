#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport
{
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
