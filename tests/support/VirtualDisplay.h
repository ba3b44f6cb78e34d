#pragma once

#include "support/ChildProcess.h"

#include <memory>
#include <string>

namespace testsupport
{
/** An X server of the test's own (Xvfb on a display number it picks itself), set as DISPLAY for the life of
    the object, so that windows, fonts and the clipboard work on a machine without a screen. */
class VirtualDisplay
{
public:
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay (const VirtualDisplay&) = delete;
    VirtualDisplay& operator= (const VirtualDisplay&) = delete;

    /** ":N" */
    const std::string& name() const noexcept { return display; }

private:
    std::unique_ptr<ChildProcess> server;
    std::string display;
    std::string previousDisplay;
    bool hadPreviousDisplay = false;
};
} // namespace testsupport
