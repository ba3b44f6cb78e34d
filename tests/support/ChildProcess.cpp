/*
 * Starts a program with fork and execve in a process group of its own, with standard output and
 * error both sent into one pipe. A reader thread splits the pipe into lines and passes each
 * through the filter, either into the kept CapturedLines or into a bounded deque of dropped lines.
 * waitForExit polls waitpid and stores the status in exitStatus, and signal and the destructor
 * check it so that an id already reaped is never signalled. The destructor kills the group when no
 * status was collected, reaps the child, then joins the reader.
 */
#include "support/ChildProcess.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport
{
ChildProcess::ChildProcess (std::vector<std::string> arguments,
                            const std::map<std::string, std::string>& environment, LineFilter lineFilter)
    : filter (std::move (lineFilter))
{
    if (arguments.empty())
        throw std::invalid_argument ("no program to start");

    int pipeFds[2];
    // O_CLOEXEC keeps both pipe ends out of any other program this process starts; the dup2 copies
    // in the child do not carry the flag, so its standard output and error survive execve.
    if (::pipe2 (pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error ("pipe failed");

    // Everything the child needs is prepared before fork: only async-signal-safe calls happen after it.
    std::vector<char*> argv;
    // argv points into the strings of the by-value parameter arguments, which lives until the
    // constructor returns and so outlasts execve in the child.
    for (auto& argument : arguments)
        argv.push_back (argument.data());
    argv.push_back (nullptr);
    std::vector<std::string> variables;
    // A caller's variable is kept unless environment names it, the name being the text before the
    // first '='; with {"TZ": "UTC"} an inherited "TZ=..." entry is dropped and "TZ=UTC" appended.
    for (char** entry = environ; *entry != nullptr; ++entry)
    {
        const std::string variable (*entry);
        if (! environment.contains (variable.substr (0, variable.find ('='))))
            variables.push_back (variable);
    }
    for (const auto& [name, value] : environment)
        variables.push_back (name + "=" + value);
    std::vector<char*> envp;
    for (auto& variable : variables)
        envp.push_back (variable.data());
    envp.push_back (nullptr);

    processId = ::fork();
    if (processId < 0)
        throw std::runtime_error ("fork failed");
    // The child makes itself a group leader so that kill with the negated id reaches it and
    // everything it starts. The parent calls setpgid as well, so the group exists whichever side
    // runs first. A failed execve ends in _exit(127), which runs none of the copied parent's
    // destructors; the test then sees status 127.
    if (processId == 0)
    {
        ::setpgid (0, 0);
        ::dup2 (pipeFds[1], STDOUT_FILENO);
        ::dup2 (pipeFds[1], STDERR_FILENO);
        ::execve (argv[0], argv.data(), envp.data());
        ::_exit (127);
    }
    ::setpgid (processId, processId);
    ::close (pipeFds[1]);
    // The parent closed its write end just before, so the reader sees end of file once the child
    // and everything holding its copies have closed them.
    reader = std::thread ([this, fd = pipeFds[0]] { readOutput (fd); });
}

ChildProcess::~ChildProcess()
{
    // Kills only while no status was collected: after waitpid has reaped the child, its id may
    // belong to another process.
    if (! exitStatus)
    {
        ::kill (-processId, SIGKILL);
        ::waitpid (processId, nullptr, 0);
    }
    if (reader.joinable())
        reader.join();
}

void ChildProcess::readOutput (int fd)
{
    readLinesUntilClosed (fd,
                          [this] (std::string line)
                          {
                              if (! filter)
                                  lines.add (std::move (line));
                              else if (auto kept = filter (line))
                                  lines.add (std::move (*kept));
                              else
                              {
                                  std::scoped_lock lock (droppedMutex);
                                  dropped.push_back (std::move (line));
                                  // The deque keeps at most droppedLinesKept lines by letting the
                                  // oldest one go.
                                  if (dropped.size() > droppedLinesKept)
                                      dropped.pop_front();
                              }
                          });
}

std::optional<std::string> ChildProcess::waitForLine (std::string_view text,
                                                      std::chrono::milliseconds timeout, std::size_t fromLine,
                                                      std::size_t* foundAt)
{
    return lines.waitFor (text, timeout, fromLine, foundAt);
}

std::size_t ChildProcess::lineCount()
{
    return lines.count();
}

std::string ChildProcess::output()
{
    return lines.joined();
}

std::string ChildProcess::droppedOutput()
{
    std::scoped_lock lock (droppedMutex);
    std::string text;
    for (const auto& line : dropped)
        text += line + "\n";
    return text;
}

void ChildProcess::signal (int number)
{
    if (! exitStatus)
        ::kill (processId, number);
}

std::optional<int> ChildProcess::waitForExit (std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (! exitStatus)
    {
        int status = 0;
        // Polls with WNOHANG every 20 ms until the deadline. A child killed by a signal reports
        // 128 plus its number, so SIGKILL (9) gives 137. Once stored, later calls return the
        // status at once.
        if (::waitpid (processId, &status, WNOHANG) == processId)
            exitStatus = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
        else if (std::chrono::steady_clock::now() >= deadline)
            break;
        else
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    return exitStatus;
}

std::string readFile (const std::filesystem::path& path)
{
    std::ifstream file (path);
    // A stream that failed to open yields no characters, so a missing file reads as an empty text.
    return std::string (std::istreambuf_iterator<char> (file), {});
}

int freeLoopbackPort()
{
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error ("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Binding to port 0 lets the kernel choose a free port, read back with getsockname. The socket
    // is closed before returning, so another process may take the port before the caller binds it.
    const bool found = ::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof address) == 0 &&
                       ::getsockname (fd, reinterpret_cast<sockaddr*> (&address), &length) == 0;
    ::close (fd);
    if (! found)
        throw std::runtime_error ("no free loopback port");
    return ntohs (address.sin_port);
}
} // namespace testsupport
