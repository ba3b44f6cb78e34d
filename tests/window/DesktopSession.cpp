#include "DesktopSession.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace windowtest
{
using testsupport::ChildProcess;

std::vector<std::string> diesWithTheTest (std::vector<std::string> arguments)
{
    arguments.insert (arguments.begin(), {"/usr/bin/setpriv", "--pdeathsig", "KILL", "--"});
    return arguments;
}

ToolResult runTool (std::vector<std::string> arguments, const std::map<std::string, std::string>& environment,
                    std::chrono::milliseconds timeout)
{
    ChildProcess tool (std::move (arguments), environment);
    ToolResult result;
    result.status = tool.waitForExit (timeout);
    // The output is complete once the reader has seen the pipe close, which follows the exit closely; the
    // count settling is the sign (a tool that outlived its time-out is killed with the object).
    for (std::size_t seen = tool.lineCount(), rounds = 0; result.status && rounds < 5; ++rounds)
    {
        std::this_thread::sleep_for (10ms);
        if (const auto now = tool.lineCount(); now != seen)
            seen = now, rounds = 0;
    }
    result.output = tool.output();
    return result;
}

//==============================================================================
VirtualDisplay::VirtualDisplay()
{
    // -displayfd makes the server take the first free display number and print it once it accepts clients,
    // so parallel tests and a developer's own displays never collide.
    server = std::make_unique<ChildProcess> (diesWithTheTest (
        {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"}));
    const auto isNumber = [] (const std::string& text)
    {
        return ! text.empty() &&
               std::all_of (text.begin(), text.end(), [] (unsigned char c) { return std::isdigit (c); });
    };
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;)
    {
        for (std::size_t i = 0; i < server->lineCount(); ++i)
            if (auto line = server->waitForLine ("", 0ms, i); line && isNumber (*line))
            {
                displayName = ":" + *line;
                return;
            }
        if (server->waitForExit (0ms))
            break;
        std::this_thread::sleep_for (20ms);
    }
    throw std::runtime_error ("Xvfb did not start:\n" + server->output());
}

//==============================================================================
JackServer::JackServer (int sampleRate, int blockSize)
{
    constexpr int names = 4;
    for (int attempt = 0; attempt < names; ++attempt)
    {
        serverName = "orvane-window-" + std::to_string (attempt);
        server = std::make_unique<ChildProcess> (
            diesWithTheTest ({"/usr/bin/jackd", "--no-realtime", "--name", serverName, "-d", "dummy", "-r",
                              std::to_string (sampleRate), "-p", std::to_string (blockSize)}),
            std::map<std::string, std::string>{{"JACK_NO_AUDIO_RESERVATION", "1"}});
        // jack_wait answers once the server takes clients; a name another test's server uses makes jackd
        // exit at once, and the next name is tried.
        for (auto deadline = std::chrono::steady_clock::now() + 20s;
             std::chrono::steady_clock::now() < deadline;)
        {
            if (server->waitForExit (0ms))
                break;
            const auto check =
                runTool ({"/usr/bin/jack_wait", "--check", "--server", serverName}, environment(), 5s);
            if (("\n" + check.output).find ("\nrunning\n") != std::string::npos)
                return;
            std::this_thread::sleep_for (50ms);
        }
        if (! server->waitForExit (0ms))
            break;
    }
    throw std::runtime_error ("jackd did not start:\n" + server->output());
}

JackServer::~JackServer()
{
    server->signal (SIGTERM);
    server->waitForExit (5s);
}

std::map<std::string, std::string> JackServer::environment() const
{
    return {{"JACK_DEFAULT_SERVER", serverName}, {"JACK_NO_START_SERVER", "1"}};
}

//==============================================================================
std::optional<XWindow> XInput::waitForWindow (const std::string& title, std::chrono::milliseconds timeout)
{
    for (auto deadline = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < deadline;)
    {
        const auto found =
            runTool ({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", title}, environment, 5s);
        if (found.succeeded() && ! found.output.empty())
            if (auto window = geometry (found.output.substr (0, found.output.find ('\n'))))
                return window;
        std::this_thread::sleep_for (100ms);
    }
    return std::nullopt;
}

std::optional<XWindow> XInput::geometry (const std::string& windowId)
{
    const auto shell =
        runTool ({"/usr/bin/xdotool", "getwindowgeometry", "--shell", windowId}, environment, 5s);
    if (! shell.succeeded())
        return std::nullopt;

    XWindow window{windowId};
    const std::pair<std::string, int*> fields[] = {
        {"X=", &window.x}, {"Y=", &window.y}, {"WIDTH=", &window.width}, {"HEIGHT=", &window.height}};
    for (const auto& [prefix, value] : fields)
    {
        const auto line = std::string ("\n") + shell.output;
        const auto at = line.find ("\n" + prefix);
        if (at == std::string::npos)
            return std::nullopt;
        *value = std::atoi (line.c_str() + at + 1 + prefix.size());
    }
    return window;
}

void XInput::clickAt (int screenX, int screenY)
{
    // As a hand does it: arrive from a pixel away (so the window sees the pointer move onto the control),
    // rest, press, hold briefly, release.
    runTool ({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string (screenX - 1),
              std::to_string (screenY), "sleep", "0.05", "mousemove", "--sync", std::to_string (screenX),
              std::to_string (screenY), "sleep", "0.1", "mousedown", "1", "sleep", "0.08", "mouseup", "1"},
             environment, 10s);
}

std::optional<std::string> XInput::clipboardText()
{
    auto result = runTool ({"/usr/bin/xclip", "-selection", "clipboard", "-o"}, environment, 5s);
    if (! result.succeeded())
        return std::nullopt;
    // ChildProcess hands over lines; a link is one.
    while (! result.output.empty() && result.output.back() == '\n')
        result.output.pop_back();
    return result.output;
}

bool XInput::screenshot (const std::string& windowId, const std::filesystem::path& png)
{
    std::filesystem::create_directories (png.parent_path());
    return runTool ({"/usr/bin/import", "-window", windowId, png.string()}, environment, 20s).succeeded() &&
           std::filesystem::exists (png);
}

//==============================================================================
StandaloneApp::StandaloneApp (const Options& appOptions, const VirtualDisplay& display,
                              const JackServer& jack)
    : options (appOptions)
{
    writeSettings();

    auto environment = display.environment();
    environment.merge (jack.environment());
    environment["HOME"] = options.home.string();
    environment["ORVANE_SERVICE_URL"] = options.serviceUrl;
    // Our own home and nothing of the caller's session: no XDG folders, no desktop bus.
    environment["XDG_CONFIG_HOME"] = (options.home / ".config").string();
    environment["XDG_DATA_HOME"] = (options.home / ".local" / "share").string();
    environment["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";

    // The mount namespace is private to the app: the bind mount vanishes with it and nothing else sees it.
    const std::string trustOnlyTheTestAuthority =
        "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt && exec \"$@\"";
    process = std::make_unique<ChildProcess> (
        diesWithTheTest ({"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                          trustOnlyTheTestAuthority, options.caFile.string(), ORVANE_STANDALONE_BINARY}),
        environment);
}

void StandaloneApp::writeSettings() const
{
    // The application's own settings file (JUCE's StandaloneFilterApp keeps it as "<name>.settings" in
    // ~/.config): the audio device set-up it restores at start, JACK's "system" ports both ways.
    const auto config = options.home / ".config";
    std::filesystem::create_directories (config);
    std::ofstream (config / "Orvane Pelko.settings")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n"
           "<PROPERTIES>\n"
           "  <VALUE name=\"audioSetup\">\n"
           "    <DEVICESETUP deviceType=\"JACK\" audioOutputDeviceName=\"system\" "
           "audioInputDeviceName=\"system\" audioDeviceRate=\"48000\" audioDeviceBufferSize=\"512\"/>\n"
           "  </VALUE>\n"
           "</PROPERTIES>\n";
}

std::optional<std::string> StandaloneApp::waitForLog (const std::string& text,
                                                      std::chrono::milliseconds timeout, std::size_t fromLine,
                                                      std::size_t* foundAt)
{
    return process->waitForLine (text, timeout, fromLine, foundAt);
}

long StandaloneApp::packetsEncoded()
{
    long newest = 0;
    const std::string prefix = "Opus: ", suffix = " packets encoded";
    const auto output = process->output();
    for (auto at = output.find (prefix); at != std::string::npos; at = output.find (prefix, at + 1))
    {
        const auto number = at + prefix.size();
        const auto end = output.find_first_not_of ("0123456789", number);
        if (end != number && end != std::string::npos && output.compare (end, suffix.size(), suffix) == 0)
            newest = std::stol (output.substr (number, end - number));
    }
    return newest;
}

std::string StandaloneApp::transcript()
{
    return "--- app output ---\n" + process->output() + "--- plug-in log ---\n" +
           testsupport::readFile (options.home / ".config" / "OrvanePelko" / "orvane_pelko.log");
}
} // namespace windowtest
