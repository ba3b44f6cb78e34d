#pragma once

#include "support/CapturedLines.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace testsupport
{
/** A program a test or benchmark starts, in a process group of its own, with its standard output and error
    read line by line. The destructor kills the whole group, so nothing outlives a failed test. */
class ChildProcess
{
public:
    /** Decides what becomes of an output line: the text to keep, or nothing to drop the line. */
    using LineFilter = std::function<std::optional<std::string> (const std::string& line)>;

    /** Starts arguments[0]; environment entries replace or add to the caller's own. Without a filter every
        line is kept as it is. Throws when the program cannot be started. */
    explicit ChildProcess (std::vector<std::string> arguments,
                           const std::map<std::string, std::string>& environment = {},
                           LineFilter filter = {});
    ~ChildProcess();
    ChildProcess (const ChildProcess&) = delete;
    ChildProcess& operator= (const ChildProcess&) = delete;

    /** Waits for an output line that contains the text, looking at lines from index fromLine on; returns
        the line and sets foundAt (when given) to its index. */
    std::optional<std::string> waitForLine (std::string_view text, std::chrono::milliseconds timeout,
                                            std::size_t fromLine = 0, std::size_t* foundAt = nullptr);

    std::size_t lineCount();

    /** Everything it printed so far that the filter kept, for failure messages. */
    std::string output();

    /** The last lines the filter dropped (at most droppedLinesKept), for failure messages: what a program
        said about itself when the lines a test waits for never came. */
    std::string droppedOutput();
    static constexpr std::size_t droppedLinesKept = 60;

    void signal (int number);

    /** The exit status (128 + signal when killed), or nothing while it still runs after the time-out. */
    std::optional<int> waitForExit (std::chrono::milliseconds timeout);

    pid_t pid() const noexcept { return processId; }

private:
    void readOutput (int fd);

    LineFilter filter;
    pid_t processId = -1;
    std::optional<int> exitStatus;
    std::thread reader;
    CapturedLines lines;
    std::mutex droppedMutex;
    std::deque<std::string> dropped;
};

/** The text of a file, or an empty text when it cannot be read. */
std::string readFile (const std::filesystem::path& path);

/** A loopback TCP port that was free a moment ago (the system's pick for port 0). */
int freeLoopbackPort();
} // namespace testsupport
