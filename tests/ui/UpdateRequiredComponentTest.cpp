#include "ui/UpdateRequiredComponent.h"
#include "signalling/harness/MessageLoop.h"
#include "ui/Palette.h"

#include <gtest/gtest.h>

namespace
{
struct UpdateScreen : ::testing::Test
{
    juce::ScopedJuceInitialiser_GUI gui;
    int downloads = 0;
    UpdateRequiredComponent screen{[this] { ++downloads; }};

    UpdateScreen()
    {
        screen.setSize (500, 330);
        screen.setVisible (true);
    }

    juce::Component& child (const juce::String& id)
    {
        auto* found = screen.findChildWithID (id);
        if (found == nullptr)
            throw std::runtime_error ("no child " + id.toStdString());
        return *found;
    }

    juce::String textOf (const juce::String& id) { return dynamic_cast<juce::Label&> (child (id)).getText(); }
};

const juce::String builtInMessage = "This version can no longer be used. Install the latest version to keep "
                                    "streaming to your listeners.";
} // namespace

TEST_F (UpdateScreen, LaysOutItsBlockCentredInTheWindow)
{
    struct Case
    {
        const char* id;
        juce::Rectangle<int> bounds;
    };
    const Case cases[] = {
        {"titleLabel", {28, 70, 444, 26}},    {"messageLabel", {28, 106, 444, 58}},
        {"versionLabel", {28, 176, 444, 16}}, {"downloadButton", {150, 208, 200, 38}},
        {"footerLabel", {28, 258, 444, 16}},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (child (c.id).getBounds(), c.bounds) << c.id;
        EXPECT_TRUE (child (c.id).isVisible()) << c.id;
    }
    EXPECT_EQ (screen.getNumChildComponents(), 5);

    screen.setSize (40, 100); // smaller than its margins: nothing gets a negative width
    for (const auto& c : cases)
        EXPECT_GE (child (c.id).getWidth(), 0) << c.id;
}

TEST_F (UpdateScreen, ShowsTheServicesTextsOrItsOwn)
{
    EXPECT_EQ (textOf ("titleLabel"), "Update required");
    EXPECT_EQ (textOf ("footerLabel"), "Streaming is disabled until you update.");
    EXPECT_EQ (dynamic_cast<juce::Button&> (child ("downloadButton")).getButtonText(), "Download update");

    struct Case
    {
        const char* message;
        juce::String shownMessage;
        const char* version;
        juce::String shownVersion;
    };
    const Case cases[] = {
        {"", builtInMessage, "", "You have v1.0.21"},
        {"   \n", builtInMessage, "  ", "You have v1.0.21"},
        {"  Version 1.0.22 fixes the link. ", "Version 1.0.22 fixes the link.", " 1.0.22 ",
         juce::String::fromUTF8 ("You have v1.0.21  \xc2\xb7  required: v1.0.22")},
    };
    for (const auto& c : cases)
    {
        screen.setMessage (c.message);
        screen.setRequiredVersion (c.version);
        EXPECT_EQ (textOf ("messageLabel"), c.shownMessage) << c.message;
        EXPECT_EQ (textOf ("versionLabel"), c.shownVersion) << c.version;
        EXPECT_EQ (screen.getMessage(), juce::String (c.message).trim());
        EXPECT_EQ (screen.getRequiredVersion(), juce::String (c.version).trim());
    }
    EXPECT_EQ (textOf ("versionLabel")[18], static_cast<juce::juce_wchar> (0x00b7)) << "a real middle dot";
}

TEST_F (UpdateScreen, StylesItsTextsAndButtonByRole)
{
    struct Case
    {
        const char* id;
        float height;
        bool bold;
        juce::Colour colour;
        juce::Justification justification;
    };
    const Case cases[] = {
        {"titleLabel", 19.0f, true, Palette::primaryText, juce::Justification::centred},
        {"messageLabel", 13.0f, false, juce::Colour (0xff888888), juce::Justification::centredTop},
        {"versionLabel", 11.0f, false, juce::Colour (0xff555555), juce::Justification::centred},
        {"footerLabel", 11.0f, false, juce::Colour (0xff555555), juce::Justification::centred},
    };
    for (const auto& c : cases)
    {
        auto& label = dynamic_cast<juce::Label&> (child (c.id));
        EXPECT_FLOAT_EQ (label.getFont().getHeight(), c.height) << c.id;
        EXPECT_EQ (label.getFont().isBold(), c.bold) << c.id;
        EXPECT_EQ (label.findColour (juce::Label::textColourId), c.colour) << c.id;
        EXPECT_EQ (label.getJustificationType().getFlags(), c.justification.getFlags()) << c.id;
    }
    EXPECT_FLOAT_EQ (dynamic_cast<juce::Label&> (child ("messageLabel")).getMinimumHorizontalScale(), 1.0f);

    auto& button = child ("downloadButton");
    EXPECT_EQ (button.findColour (juce::TextButton::buttonColourId), juce::Colour (0xff4ade80));
    EXPECT_EQ (button.findColour (juce::TextButton::textColourOffId), juce::Colour (0xff0f0f0f));
}

TEST_F (UpdateScreen, DownloadButtonAsksForTheDownloadPage)
{
    dynamic_cast<juce::Button&> (child ("downloadButton")).triggerClick();
    while (juce::dispatchNextMessageOnSystemQueue (true))
    {
    }
    EXPECT_EQ (downloads, 1);
}

TEST_F (UpdateScreen, BlocksEverythingBehindIt)
{
    EXPECT_TRUE (screen.isOpaque());
    bool self = false, children = false;
    screen.getInterceptsMouseClicks (self, children);
    EXPECT_TRUE (self);
    EXPECT_TRUE (children);
    EXPECT_EQ (screen.getComponentAt (5, 5), &screen) << "the empty area catches the click itself";
    EXPECT_EQ (screen.getComponentAt (250, 227), &child ("downloadButton"));
}

TEST_F (UpdateScreen, PaintsARedBarAlongTheTopOfADarkScreen)
{
    const auto image = screen.createComponentSnapshot (screen.getLocalBounds(), true, 1.0f);
    ASSERT_EQ (image.getWidth(), 500);
    ASSERT_EQ (image.getHeight(), 330);

    for (const int x : {0, 250, 499})
    {
        for (const int y : {0, 1, 2})
            EXPECT_EQ (image.getPixelAt (x, y), juce::Colour (0xffef4444)) << x << "," << y;
        EXPECT_EQ (image.getPixelAt (x, 3), juce::Colour (0xff0f0f0f)) << x << ", just below the bar";
    }
    EXPECT_EQ (image.getPixelAt (5, 320), juce::Colour (0xff0f0f0f));
    // The framework shades the button's fill a little; it stays the accent green.
    const auto button = image.getPixelAt (155, 227);
    const auto green = juce::Colour (0xff4ade80);
    EXPECT_LE (std::abs (button.getRed() - green.getRed()), 20) << button.toDisplayString (true);
    EXPECT_LE (std::abs (button.getGreen() - green.getGreen()), 20) << button.toDisplayString (true);
    EXPECT_LE (std::abs (button.getBlue() - green.getBlue()), 20) << button.toDisplayString (true);
}
