// The settings tests' X display: the system clipboard lives in the X server, so the program starts an Xvfb
// of its own and never writes to the clipboard of a developer's desktop.

#include "support/VirtualDisplay.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{
class PrivateDisplay final : public ::testing::Environment
{
public:
    void SetUp() override { display = std::make_unique<testsupport::VirtualDisplay>(); }
    void TearDown() override { display.reset(); }

private:
    std::unique_ptr<testsupport::VirtualDisplay> display;
};

[[maybe_unused]] auto* const privateDisplay = ::testing::AddGlobalTestEnvironment (new PrivateDisplay);
} // namespace
