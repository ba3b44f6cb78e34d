// The service binary as an operator starts it: options, start-up failures, and a clean stop on SIGTERM.

#include "ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace orvane::service::testing;

namespace
{
/** A port that was free a moment ago (the system's pick for port 0). */
int freePort()
{
    const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    ::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname (fd, reinterpret_cast<sockaddr*> (&address), &length);
    ::close (fd);
    return ntohs (address.sin_port);
}

/** The service binary running as a child process, its standard error captured in a file. */
class ServiceProcess
{
public:
    ServiceProcess (const std::vector<std::string>& arguments, const std::filesystem::path& logFile)
    {
        pid = ::fork();
        if (pid == 0)
        {
            const int log = ::open (logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2 (log, STDERR_FILENO);
            ::dup2 (log, STDOUT_FILENO);
            std::vector<char*> argv{const_cast<char*> (ORVANE_SERVICE_BINARY)};
            for (const auto& argument : arguments)
                argv.push_back (const_cast<char*> (argument.c_str()));
            argv.push_back (nullptr);
            ::execv (argv[0], argv.data());
            ::_exit (127);
        }
    }

    ~ServiceProcess()
    {
        if (pid > 0 && ! exited)
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, nullptr, 0);
        }
    }

    /** The exit status, or -1 when the process is still running after the time-out. */
    int waitForExit (std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline)
        {
            int status = 0;
            if (::waitpid (pid, &status, WNOHANG) == pid)
            {
                exited = true;
                return WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
        return -1;
    }

    void signal (int number) { ::kill (pid, number); }

private:
    pid_t pid = -1;
    bool exited = false;
};

std::string readFile (const std::filesystem::path& path)
{
    std::ifstream file (path);
    return std::string (std::istreambuf_iterator<char> (file), {});
}

bool waitUntilServing (const HttpsClient& client)
{
    for (int i = 0; i < 250; ++i)
    {
        if (client.get ("/version").status == 200)
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    return false;
}
} // namespace

TEST (ServiceBinary, ServesWithAConfigFileAndStopsCleanlyOnSigterm)
{
    TempFolder folder;
    const auto& certificates = TestCertificates::get();
    const int port = freePort();
    std::ofstream (folder.path() / "service.conf") << "port = " << port << "\n"
                                                   << "cert = " << certificates.certFile.string() << "\n"
                                                   << "key = " << certificates.keyFile.string() << "\n"
                                                   << "data-dir = data\n"
                                                   << "turn-url = turn:turn.example.invalid:3478\n"
                                                   << "turn-secret = never-logged-secret\n"
                                                   << "latest-version = 1.2.0\n";
    ServiceProcess process (
        {"--config", (folder.path() / "service.conf").string(), "--update-message", "New build"},
        folder.path() / "log");

    const HttpsClient client ("https://localhost:" + std::to_string (port), certificates.caFile);
    ASSERT_TRUE (waitUntilServing (client)) << readFile (folder.path() / "log");
    EXPECT_EQ (client.get ("/version").body,
               R"({"latestVersion":"1.2.0","required":false,"message":"New build","downloadUrl":""})");
    EXPECT_EQ (client.post ("/support/diagnostic", R"({"reportCode":"DIAG-20261213-AAAA"})").status, 200);
    EXPECT_TRUE (std::filesystem::exists (folder.path() / "data" / "diagnostics.jsonl"));

    process.signal (SIGTERM);
    EXPECT_EQ (process.waitForExit (std::chrono::seconds (10)), 0);
    const auto log = readFile (folder.path() / "log");
    EXPECT_NE (log.find ("listening on https://127.0.0.1:" + std::to_string (port)), std::string::npos)
        << log;
    EXPECT_NE (log.find ("stopping on SIGTERM"), std::string::npos) << log;
    EXPECT_EQ (log.find ("never-logged-secret"), std::string::npos)
        << "the TURN secret must not reach the log";
}

TEST (ServiceBinary, ExplainsWhyItCannotStart)
{
    TempFolder folder;
    const auto& certificates = TestCertificates::get();
    struct Case
    {
        const char* name;
        std::vector<std::string> arguments;
        int exitCode;
        const char* message;
    };
    const std::vector<Case> cases{
        {"bad option", {"--port", "high"}, 2, "--port needs a whole number"},
        {"secret on the command line", {"--turn-secret", "x"}, 2, "not accepted on the command line"},
        {"missing certificate",
         {"--port", "0", "--cert", (folder.path() / "none.crt").string(), "--key",
          certificates.keyFile.string(), "--data-dir", folder.path().string()},
         1,
         "cannot use the certificate"},
        {"key of another certificate",
         {"--port", "0", "--cert", certificates.caFile.string(), "--key", certificates.keyFile.string(),
          "--data-dir", folder.path().string()},
         1,
         "does not belong to the certificate"},
        {"address not on this machine",
         {"--address", "192.0.2.1", "--port", "8443", "--cert", certificates.certFile.string(), "--key",
          certificates.keyFile.string(), "--data-dir", folder.path().string()},
         1,
         "cannot listen on 192.0.2.1:8443"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ServiceProcess process (c.arguments, folder.path() / "log");
        EXPECT_EQ (process.waitForExit (std::chrono::seconds (10)), c.exitCode);
        const auto log = readFile (folder.path() / "log");
        EXPECT_NE (log.find (c.message), std::string::npos) << log;
    }
}

TEST (ServiceBinary, PrintsItsOptions)
{
    TempFolder folder;
    ServiceProcess process ({"--help"}, folder.path() / "log");
    EXPECT_EQ (process.waitForExit (std::chrono::seconds (10)), 0);
    EXPECT_NE (readFile (folder.path() / "log").find ("--turn-url URL"), std::string::npos);
}
