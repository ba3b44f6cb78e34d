#pragma once

// A desktop for one test: a virtual X display, a JACK server on its dummy backend, and the Standalone
// application on both, driven through the X tools a person's input and eyes stand in for (xdotool, xclip,
// ImageMagick's import). Every process runs in a process group of its own and is killed with its object.

#include "support/ChildProcess.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace windowtest
{
using namespace std::chrono_literals;

/** A program run to its end: its exit status (nothing when it outlived the time-out) and what it printed. */
struct ToolResult
{
    std::optional<int> status;
    std::string output;

    bool succeeded() const { return status == 0; }
};

/** The arguments of a long-lived program prefixed so that the kernel kills it when the test process dies
    (a crash included): process-group kills cover only the test's orderly ends. */
std::vector<std::string> diesWithTheTest (std::vector<std::string> arguments);

/** Runs a tool (an absolute path) with extra environment entries and waits for it. */
ToolResult runTool (std::vector<std::string> arguments, const std::map<std::string, std::string>& environment,
                    std::chrono::milliseconds timeout = 10s);

/** Xvfb on a display number it picks itself among the free ones, 24-bit colour, no TCP. */
class VirtualDisplay
{
public:
    VirtualDisplay();

    /** ":<number>", for DISPLAY. */
    const std::string& name() const { return displayName; }

    /** The environment every X client of this display needs. */
    std::map<std::string, std::string> environment() const { return {{"DISPLAY", displayName}}; }

private:
    std::unique_ptr<testsupport::ChildProcess> server;
    std::string displayName;
};

/** jackd on its dummy backend under a server name of its own, so that other JACK users on the machine are
    neither seen nor disturbed. The dummy backend paces its cycles by a timer, so audio callbacks run at
    real-time speed without a sound card.

    JACK keeps a machine-wide table of at most 8 servers in shared memory, and a server that is killed
    leaves its row behind until a server of the same name starts again. So the server is stopped with
    SIGTERM (before its client goes: a server whose client was killed can hang in its shutdown), and its
    name is the first free one of a few fixed names, whose rows a crashed test left the next start
    reclaims. */
class JackServer
{
public:
    explicit JackServer (int sampleRate = 48000, int blockSize = 512);
    ~JackServer();

    /** The environment a client needs to reach this server (and never start one of its own). */
    std::map<std::string, std::string> environment() const;

    std::string output() { return server->output(); }

private:
    std::string serverName;
    std::unique_ptr<testsupport::ChildProcess> server;
};

/** A top-level X window: its id and where it is on the screen. */
struct XWindow
{
    std::string id;
    int x = 0, y = 0, width = 0, height = 0;
};

/** Input and output through the X server, as a person would use them. */
class XInput
{
public:
    explicit XInput (const VirtualDisplay& display) : environment (display.environment()) {}

    /** Waits for a visible window whose title contains the text; nothing when none appeared in time. */
    std::optional<XWindow> waitForWindow (const std::string& title, std::chrono::milliseconds timeout);

    /** The window's current place and size. */
    std::optional<XWindow> geometry (const std::string& windowId);

    /** Moves the pointer to a screen position and clicks the left button there. */
    void clickAt (int screenX, int screenY);

    /** The text on the CLIPBOARD selection, or nothing when no program offers one. */
    std::optional<std::string> clipboardText();

    /** Saves a picture of the window as PNG; false when import failed. */
    bool screenshot (const std::string& windowId, const std::filesystem::path& png);

private:
    std::map<std::string, std::string> environment;
};

/** The Standalone application with a home folder of its own: pre-written settings that open the JACK
    server's ports without any dialog, the listening service given by URL, and a trust store that holds only
    the given certificate authority (a private mount namespace puts it in place of the system's bundle, as a
    machine that trusts the service's authority system-wide has it). */
class StandaloneApp
{
public:
    struct Options
    {
        std::filesystem::path home;
        std::string serviceUrl;
        std::filesystem::path caFile;
    };

    StandaloneApp (const Options& options, const VirtualDisplay& display, const JackServer& jack);

    /** Waits for a line of the diagnostic log (the app echoes it on its output) that contains the text, from
        line index fromLine on; sets foundAt to the line's index. */
    std::optional<std::string> waitForLog (const std::string& text, std::chrono::milliseconds timeout,
                                           std::size_t fromLine = 0, std::size_t* foundAt = nullptr);
    std::size_t logLineCount() { return process->lineCount(); }

    /** The number the newest "Opus: <n> packets encoded" line carries, 0 before the first: it grows only
        while the audio device calls processBlock. */
    long packetsEncoded();

    /** The app's output and its log file, for failure messages. */
    std::string transcript();

    bool running() { return ! process->waitForExit (0ms).has_value(); }

    static constexpr const char* windowTitle = "Orvane Pelko";

private:
    void writeSettings() const;

    Options options;
    std::unique_ptr<testsupport::ChildProcess> process;
};
} // namespace windowtest
