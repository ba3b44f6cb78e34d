/*
 * Starts Xvfb as a ChildProcess whose filter keeps only lines made up entirely of digits, so the
 * first kept line is the display number the server prints. The constructor waits for that number
 * and points DISPLAY at it. The destructor puts back the earlier DISPLAY or removes it, and only
 * afterwards does the server member go, killing the Xvfb group.
 */
#include "support/VirtualDisplay.h"

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace testsupport
{
namespace
{
bool isDisplayNumber (const std::string& line)
{
    // An empty line holds no digits and is not taken for a display number.
    if (line.empty())
        return false;
    for (const char c : line)
        if (! std::isdigit (static_cast<unsigned char> (c)))
            return false;
    return true;
}
} // namespace

VirtualDisplay::VirtualDisplay()
{
    // -displayfd makes the server choose a free display and print its number once it accepts clients.
    server = std::make_unique<ChildProcess> (std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1",
                                                                      "-screen", "0", "1280x800x24",
                                                                      "-nolisten", "tcp"},
                                             std::map<std::string, std::string>{},
                                             [] (const std::string& line) -> std::optional<std::string>
                                             {
                                                 if (isDisplayNumber (line))
                                                     return line;
                                                 return std::nullopt;
                                             });

    // An empty search text matches any kept line, so this returns the first all-digit line. On
    // time-out, the dropped lines carry whatever Xvfb said about itself.
    const auto number = server->waitForLine ("", std::chrono::seconds (20));
    if (! number)
        throw std::runtime_error ("Xvfb did not start: " + server->droppedOutput());
    display = ":" + *number;

    if (const auto* previous = std::getenv ("DISPLAY"))
    {
        hadPreviousDisplay = true;
        previousDisplay = previous;
    }
    // Overwrites any existing DISPLAY. The earlier value was saved just before so the destructor
    // can restore it.
    setenv ("DISPLAY", display.c_str(), 1);
}

VirtualDisplay::~VirtualDisplay()
{
    if (hadPreviousDisplay)
        setenv ("DISPLAY", previousDisplay.c_str(), 1);
    else
        unsetenv ("DISPLAY");
}
} // namespace testsupport
