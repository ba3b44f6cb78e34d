// The settings tests need an X display: the system clipboard lives in the X server. Each test program starts
// its own Xvfb, so that tests run where there is no display (CI runs as root without one) and never write to
// the clipboard of a developer's desktop. Xvfb picks a free display number itself (-displayfd), so parallel
// test processes never race for one.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{
class PrivateDisplay final : public ::testing::Environment
{
public:
    void SetUp() override
    {
        int pipeEnds[2];
        ASSERT_EQ (pipe (pipeEnds), 0);
        const auto fd = std::to_string (pipeEnds[1]);
        const char* arguments[] = {"Xvfb",       "-displayfd", fd.c_str(), "-screen",  "0",
                                   "800x600x24", "-nolisten",  "tcp",      "-noreset", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addclose (&actions, pipeEnds[0]);
        posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int spawned =
            posix_spawnp (&server, "Xvfb", &actions, nullptr, const_cast<char**> (arguments), environ);
        posix_spawn_file_actions_destroy (&actions);
        close (pipeEnds[1]);
        ASSERT_EQ (spawned, 0) << "the tests need Xvfb (package xvfb)";

        std::string number;
        pollfd reader{pipeEnds[0], POLLIN, 0};
        char c = 0;
        while (poll (&reader, 1, 15000) > 0 && read (pipeEnds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close (pipeEnds[0]);
        ASSERT_FALSE (number.empty()) << "Xvfb did not report its display";
        setenv ("DISPLAY", (":" + number).c_str(), 1);
    }

    void TearDown() override
    {
        if (server <= 0)
            return;
        kill (server, SIGTERM);
        waitpid (server, nullptr, 0);
    }

private:
    pid_t server = 0;
};

[[maybe_unused]] auto* const privateDisplay = ::testing::AddGlobalTestEnvironment (new PrivateDisplay);
} // namespace
