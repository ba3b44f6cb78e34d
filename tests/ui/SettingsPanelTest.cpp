/*
 * Tests the settings panel against a real processor whose HTTP calls go to a scripted local
 * server, with the message loop pumped by hand so clicks and asynchronous notifications land
 * before each check. The fixture builds the processor at construction and opens a panel on demand;
 * each test then drives controls by component ID and reads the result back from both the processor
 * and the widgets. The tests cover preset and buffer mapping, the beep and reset-link overlays,
 * tab switching, update-status text and colour, exact layout at 500x330, and drawn pixels.
 */
#include "PanelTestSupport.h"
#include "ui/Palette.h"

#include <gtest/gtest.h>

using namespace paneltest;

namespace
{
// Member order matters: processor is initialised from factory and server, so both must be declared
// above it, and loop is declared first so it outlives everything that posts messages to it.
struct SettingsPanelFixture : ::testing::Test
{
    MessageLoop loop;
    ScriptedServer server;
    ProcessorFactory factory;
    std::unique_ptr<OrvanepelkoAudioProcessor> processor = factory.make (server.baseUrl());
    int closeCount = 0;
    std::unique_ptr<SettingsPanel> panel;

    // Every test starts with this one route answering 200; tests that make other requests add
    // their own routes before opening the panel.
    void SetUp() override { server.route ("POST", "/session/update", std::vector<Reply>{Reply (200, "{}")}); }

    // Each call replaces any earlier panel, destroying it. The refresh happens before the panel is
    // shown, so controls already reflect the processor's stored state. The 500x330 default is the
    // size whose layout LaysOutTheStandardWindow checks.
    SettingsPanel& openPanel (int width = 500, int height = 330)
    {
        panel = std::make_unique<SettingsPanel> (*processor, [this] { ++closeCount; });
        panel->setSize (width, height);
        panel->refreshFromProcessor();
        panel->setVisible (true);
        return *panel;
    }

    // A missing or wrongly typed child throws from child(), which gtest reports as a failure of
    // the current test.
    juce::Button& button (const juce::String& id) { return child<juce::Button> (*panel, id); }

    /** What the box's popup does when the user picks an item: the item's action, then the new selection. */
    void chooseFromMenu (juce::ComboBox& box, const juce::String& text)
    {
        // Only the first item whose text matches is used; later duplicates are never reached.
        for (juce::PopupMenu::MenuItemIterator items (*box.getRootMenu()); items.next();)
        {
            auto& item = items.getItem();
            if (item.text != text)
                continue;
            // Running the action matters when the item is already selected: setSelectedId with the
            // current id reports no change, so only the action can pass the value on.
            if (item.action)
                item.action();
            // setSelectedId defaults to an asynchronous change message, which deliverPending hands
            // to the panel before returning.
            box.setSelectedId (item.itemID);
            loop.deliverPending();
            return;
        }
        // FAIL returns from this function, which is why chooseFromMenu returns void.
        FAIL() << "no item " << text;
    }

    // Joining with "+" makes a double selection show as, say, "Good+High", and no selection as an
    // empty string, so comparing against one name checks that exactly one button is on.
    juce::String selectedQuality()
    {
        juce::StringArray on;
        for (auto id : {"qualityGoodButton", "qualityHighButton", "qualityMasterButton"})
            if (button (id).getToggleState())
                on.add (button (id).getButtonText());
        return on.joinIntoString ("+");
    }
};
using SettingsPanelBehaviour = SettingsPanelFixture;
} // namespace

TEST_F (SettingsPanelBehaviour, SelectsTheQualityPresetThatCoversTheStoredBitrate)
{
    // The boundaries traced here: up to 128000 is Good, 128001 through 319999 is High, 320000 and
    // above is Master.
    const std::pair<int, const char*> cases[] = {{64000, "Good"},   {128000, "Good"}, {128001, "High"},
                                                 {192000, "High"},  {319999, "High"}, {320000, "Master"},
                                                 {500000, "Master"}};
    openPanel();
    for (const auto& [bitrate, expected] : cases)
    {
        SCOPED_TRACE (bitrate);
        processor->setEncoderBitrate (bitrate);
        panel->refreshFromProcessor();
        EXPECT_EQ (selectedQuality(), expected);
        EXPECT_EQ (processor->getEncoderBitrate(), bitrate) << "showing a value never changes it";

        // This panel never gets refreshFromProcessor, so it checks that construction alone selects
        // the right button, e.g. "quality" + "High" + "Button" for 192000.
        SettingsPanel fresh (*processor, [] {});
        EXPECT_EQ (
            child<juce::Button> (fresh, juce::String ("quality") + expected + "Button").getToggleState(),
            true)
            << "a panel made for a project with this bitrate";
    }
}

TEST_F (SettingsPanelBehaviour, AQualityClickSetsThePresetBitrateAndSelectsOnlyThatButton)
{
    // The order makes each click move the selection away from a different previous button; the
    // preset values are 128000, 256000 and 320000.
    const std::pair<const char*, int> cases[] = {
        {"qualityMasterButton", 320000}, {"qualityGoodButton", 128000}, {"qualityHighButton", 256000}};
    openPanel();
    for (const auto& [id, bitrate] : cases)
    {
        SCOPED_TRACE (id);
        click (loop, button (id));
        EXPECT_EQ (processor->getEncoderBitrate(), bitrate);
        EXPECT_EQ (selectedQuality(), button (id).getButtonText());
    }
}

TEST_F (SettingsPanelBehaviour, ShowsTheBufferItemThatCoversTheStoredBufferAndSetsTheChosenOne)
{
    // Ranges traced: zero or less shows Auto, 1 to 60 Studio, 61 up to Low, 120 Medium, 201 High,
    // 500 Very High, 750 Extended, and anything above 750 Maximum.
    const std::pair<int, const char*> shown[] = {
        {-5, "Auto (recommended)"},  {0, "Auto (recommended)"},    {1, "Studio (~60 ms)"},
        {60, "Studio (~60 ms)"},     {61, "Low (~100 ms)"},        {120, "Medium (~200 ms)"},
        {201, "High (~350 ms)"},     {500, "Very High (~500 ms)"}, {750, "Extended (~750 ms)"},
        {751, "Maximum (~1000 ms)"}, {5000, "Maximum (~1000 ms)"}};
    openPanel();
    auto& box = child<juce::ComboBox> (*panel, "bufferBox");
    ASSERT_EQ (box.getNumItems(), 8);
    for (const auto& [ms, text] : shown)
    {
        SCOPED_TRACE (ms);
        processor->setJitterBufferMs (ms);
        panel->refreshFromProcessor();
        EXPECT_EQ (box.getText(), text);
        // Showing the nearest item must not round the stored value, so 120 stays 120 here.
        EXPECT_EQ (processor->getJitterBufferMs(), ms);
    }

    // At 120 the box shows Medium, yet the stored value differs from Medium's 200, so picking the
    // shown item must still write 200.
    processor->setJitterBufferMs (120);
    panel->refreshFromProcessor();
    ASSERT_EQ (box.getText(), "Medium (~200 ms)");
    chooseFromMenu (box, "Medium (~200 ms)");
    EXPECT_EQ (processor->getJitterBufferMs(), 200) << "choosing the item already shown sets its value";

    const std::pair<const char*, int> chosen[] = {{"Auto (recommended)", 0},
                                                  {"Studio (~60 ms)", 60},
                                                  {"Maximum (~1000 ms)", 1000},
                                                  {"Extended (~750 ms)", 750}};
    for (const auto& [text, ms] : chosen)
    {
        chooseFromMenu (box, text);
        EXPECT_EQ (processor->getJitterBufferMs(), ms) << text;
        EXPECT_EQ (box.getText(), text);
    }
    // A synchronous notification needs no deliverPending; item id 3 is the Low item, which sets
    // 100.
    box.setSelectedId (3, juce::sendNotificationSync); // the keyboard's arrow keys change the item directly
    EXPECT_EQ (processor->getJitterBufferMs(), 100);
}

TEST_F (SettingsPanelBehaviour, BeepOnWarnsEveryTimeAndOffSilently)
{
    openPanel();
    EXPECT_TRUE (button ("beepOffButton").getToggleState());
    // The overlay does not exist before the first ON click, so child() on it here would throw.
    EXPECT_EQ (panel->findChildWithID ("beepOverlay"), nullptr) << "made on first use";

    click (loop, button ("beepOnButton"));
    EXPECT_TRUE (processor->isReconnectBeepEnabled());
    EXPECT_FALSE (button ("beepOffButton").getToggleState());
    auto& overlay = child<BeepWarningOverlay> (*panel, "beepOverlay");
    EXPECT_TRUE (overlay.isVisible());
    // The overlay covers the whole panel, so presses beside the card land on the overlay and not
    // on the controls beneath.
    EXPECT_EQ (overlay.getBounds(), panel->getLocalBounds());

    click (loop, child<juce::Button> (overlay, "gotItButton"));
    EXPECT_FALSE (overlay.isVisible());

    click (loop, button ("beepOnButton"));
    EXPECT_TRUE (overlay.isVisible()) << "a second ON warns again";
    // Pressing the card centre must leave the overlay up, while (5, 5) lies outside the card and
    // dismisses it without turning the beep back off.
    pressAt (overlay, overlay.getCardBounds().getCentre());
    EXPECT_TRUE (overlay.isVisible()) << "a click on the card itself does nothing";
    pressAt (overlay, {5.0f, 5.0f});
    EXPECT_FALSE (overlay.isVisible()) << "a click beside the card dismisses";
    EXPECT_TRUE (processor->isReconnectBeepEnabled());

    // Turning the beep off hides the overlay and shows no warning.
    click (loop, button ("beepOffButton"));
    EXPECT_FALSE (processor->isReconnectBeepEnabled());
    EXPECT_FALSE (button ("beepOnButton").getToggleState());
    EXPECT_FALSE (overlay.isVisible());
}

TEST_F (SettingsPanelBehaviour, ResetLinkWhileStreamingStopsTheStreamAndMakesANewLink)
{
    // The GET route reports no listeners, and the DELETE route lets the old session end when the
    // link is reset.
    server.route ("POST", "/session/control-token",
                  std::vector<Reply>{Reply (200, "{\"token\": \"tok-1\"}")});
    server.route ("GET", std::string ("/session/") + studio,
                  std::vector<Reply>{Reply (200, "{\"listeners\": {}}")});
    server.route ("DELETE", std::string ("/session/") + studio, std::vector<Reply>{Reply (200, "{}")});
    openPanel();
    int resets = 0;
    panel->onLinkReset = [&] { ++resets; };

    processor->startStreaming();
    ASSERT_EQ (processor->getStreamingState(), 1);
    // The server answers on its own thread, so the test waits for the first status poll and then
    // delivers the resulting messages before clicking.
    ASSERT_TRUE (server.waitForCount ("GET", std::string ("/session/") + studio, 1));
    loop.deliverPending();

    click (loop, button ("resetLinkButton"));
    auto& overlay = child<ResetLinkConfirmOverlay> (*panel, "confirmOverlay");
    ASSERT_TRUE (overlay.isVisible());
    // This point, two pixels from the bottom-left corner, lies outside the card, so the press
    // cancels just as the cancel button does.
    pressAt (overlay, {2.0f, static_cast<float> (overlay.getHeight()) - 2.0f});
    EXPECT_FALSE (overlay.isVisible()) << "a click beside the card cancels";
    click (loop, button ("resetLinkButton"));
    click (loop, child<juce::Button> (overlay, "cancelButton"));
    EXPECT_FALSE (overlay.isVisible());
    EXPECT_EQ (processor->getStreamingState(), 1) << "cancelled twice, still streaming";
    EXPECT_EQ (processor->getStudioId(), studio);
    EXPECT_EQ (resets, 0);

    click (loop, button ("resetLinkButton"));
    EXPECT_TRUE (overlay.isVisible()) << "shown again";
    // Continuing stops the stream, clears the listen URL and replaces the studio id with a new
    // 36-character one; the DELETE for the old id arrives asynchronously, hence the wait.
    click (loop, child<juce::Button> (overlay, "continueButton"));
    EXPECT_FALSE (overlay.isVisible());
    EXPECT_EQ (resets, 1);
    EXPECT_EQ (processor->getStreamingState(), 0);
    EXPECT_TRUE (processor->getListenUrl().isEmpty());
    EXPECT_NE (processor->getStudioId(), studio);
    EXPECT_EQ (processor->getStudioId().length(), 36);
    EXPECT_TRUE (server.waitForCount ("DELETE", std::string ("/session/") + studio, 1))
        << "the old session ends";
}

TEST_F (SettingsPanelBehaviour, TabsShowTheirOwnControls)
{
    openPanel();
    const juce::StringArray settingsIds{"qualityCaption",      "qualityGoodButton", "qualityHighButton",
                                        "qualityMasterButton", "bufferCaption",     "bufferBox",
                                        "beepCaption",         "beepOnButton",      "beepOffButton",
                                        "resetLinkButton",     "helpLinkButton"};
    const juce::StringArray updatesIds{"versionLabel", "updateStatusLabel", "diagnosticHintLabel",
                                       "diagnosticButton", "diagnosticResultLabel"};
    const auto visible = [this] (const juce::String& id) { return panel->findChildWithID (id)->isVisible(); };
    const auto expectTab = [&] (bool settings)
    {
        for (auto& id : settingsIds)
            EXPECT_EQ (visible (id), settings) << id;
        for (auto& id : updatesIds)
            EXPECT_EQ (visible (id), ! settings) << id;
        // The tab buttons and close button stay visible on both tabs.
        for (auto id : {"settingsTabButton", "updatesTabButton", "closeButton"})
            EXPECT_TRUE (visible (id)) << id;
        EXPECT_FALSE (visible ("downloadButton")) << "no newer version reported";
    };

    EXPECT_EQ (panel->getCurrentTab(), SettingsPanel::Tab::settings);
    expectTab (true);
    click (loop, button ("updatesTabButton"));
    EXPECT_EQ (panel->getCurrentTab(), SettingsPanel::Tab::updates);
    expectTab (false);
    // Clicking the tab already shown leaves it shown rather than toggling back.
    click (loop, button ("updatesTabButton"));
    expectTab (false);
    click (loop, button ("settingsTabButton"));
    expectTab (true);

    click (loop, button ("closeButton"));
    EXPECT_EQ (closeCount, 1);
}

TEST_F (SettingsPanelBehaviour, TheUpdatesTabTellsTheUpdateStatusAndOffersTheDownloadOnlyForANewerVersion)
{
    openPanel();
    int downloads = 0;
    panel->onDownload = [&] { ++downloads; };
    auto& status = child<juce::Label> (*panel, "updateStatusLabel");
    auto& download = button ("downloadButton");
    EXPECT_EQ (child<juce::Label> (*panel, "versionLabel").getText(),
               juce::String ("You are running v") + ORVANE_VERSION);

    // Once the panel has been refreshed with no version answer, the status reads up to date in the
    // footer colour and the download button stays hidden.
    click (loop, button ("updatesTabButton"));
    EXPECT_EQ (status.getText(), "You are up to date.");
    EXPECT_EQ (status.findColour (juce::Label::textColourId), Palette::footerText);
    EXPECT_FALSE (download.isVisible());

    struct Case
    {
        bool required;
        const char* message;
        const char* text;
        juce::Colour colour;
    };
    // An empty message falls back to a fixed text chosen by whether the update is required; a
    // non-empty message is shown verbatim. Optional updates use the warning yellow, required ones
    // the alert red.
    const Case cases[] = {
        {false, "", "A new version is available.", Palette::warningYellow},
        {false, "Version 2 is out", "Version 2 is out", Palette::warningYellow},
        {true, "", "A required update is available. Please update to continue.", Palette::alertRed},
        {true, "Please update now", "Please update now", Palette::alertRed},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        processor->applyVersionAnswer ({c.required, c.message, {}, "1.0.22"});
        panel->refreshFromProcessor();
        EXPECT_EQ (status.getText(), c.text);
        EXPECT_EQ (status.findColour (juce::Label::textColourId), c.colour);
        EXPECT_TRUE (download.isVisible());
    }
    click (loop, download);
    EXPECT_EQ (downloads, 1);
    // The download button belongs to the updates tab, so leaving that tab hides it even though a
    // newer version is known.
    click (loop, button ("settingsTabButton"));
    EXPECT_FALSE (download.isVisible());
}

TEST (SettingsPanelText, StatusLineWaitsForTheFirstRefreshAndTheHelpLinkNamesTheSupportPage)
{
    MessageLoop loop;
    ProcessorFactory factory;
    // No fixture here, so nothing refreshes the panel; the .invalid host is a reserved name that
    // never resolves.
    auto processor = factory.make ("https://listen.example.invalid");
    SettingsPanel panel (*processor, [] {});
    EXPECT_EQ (child<juce::Label> (panel, "updateStatusLabel").getText(), "Checking for updates...");
    const auto site = processor->getWebsiteBaseUrl();
    EXPECT_EQ (panel.getSupportPageUrl(), site + "/pelko/support");
    EXPECT_EQ (child<juce::Button> (panel, "helpLinkButton").getButtonText(),
               "Need help? Visit " + site.fromFirstOccurrenceOf ("://", false, false) + "/pelko/support");
    EXPECT_FALSE (child<juce::Button> (panel, "helpLinkButton").getButtonText().contains ("://"));
}

TEST_F (SettingsPanelBehaviour, LaysOutTheStandardWindow)
{
    openPanel (500, 330);
    const auto bounds = [this] (const juce::String& id) { return panel->findChildWithID (id)->getBounds(); };
    using R = juce::Rectangle<int>;
    // The close button sits 12 px from the right edge: 500 - 12 - 28 = 460.
    EXPECT_EQ (bounds ("closeButton"), R (460, 12, 28, 28));
    EXPECT_EQ (bounds ("settingsTabButton").getPosition(), juce::Point<int> (16, 0));
    EXPECT_EQ (bounds ("settingsTabButton").getHeight(), 36);
    EXPECT_EQ (bounds ("updatesTabButton").getX(), bounds ("settingsTabButton").getRight());
    // The updates tab is as wide as its label in the 12-point font plus 24 px of padding.
    EXPECT_EQ (bounds ("updatesTabButton").getWidth(), Fonts::plain (12.0f).getStringWidth ("Updates") + 24);

    EXPECT_EQ (bounds ("qualityCaption"), R (20, 108, 460, 18));
    // The three quality buttons are 149 wide with 6 px gaps: 20, 20 + 155 = 175, 175 + 155 = 330,
    // ending at 479.
    EXPECT_EQ (bounds ("qualityGoodButton"), R (20, 128, 149, 30));
    EXPECT_EQ (bounds ("qualityHighButton"), R (175, 128, 149, 30));
    EXPECT_EQ (bounds ("qualityMasterButton"), R (330, 128, 149, 30));
    EXPECT_EQ (bounds ("bufferCaption"), R (20, 164, 50, 32));
    EXPECT_EQ (bounds ("bufferBox"), R (70, 164, 410, 32));
    // The beep buttons are 227 wide with a 6 px gap, so the second starts at 253 and ends at 480.
    EXPECT_EQ (bounds ("beepOnButton"), R (20, 222, 227, 30));
    EXPECT_EQ (bounds ("beepOffButton"), R (253, 222, 227, 30));
    EXPECT_EQ (bounds ("resetLinkButton"), R (20, 260, 460, 32));
    EXPECT_EQ (bounds ("helpLinkButton"), R (20, 298, 460, 16));

    EXPECT_EQ (bounds ("versionLabel"), R (20, 108, 460, 22));
    EXPECT_EQ (bounds ("updateStatusLabel"), R (20, 134, 460, 22));
    // The download button is centred: (500 - 200) / 2 = 150.
    EXPECT_EQ (bounds ("downloadButton"), R (150, 168, 200, 36));
    EXPECT_EQ (bounds ("diagnosticHintLabel"), R (20, 244, 460, 16));
    EXPECT_EQ (bounds ("diagnosticButton"), R (20, 262, 460, 30));
    EXPECT_EQ (bounds ("diagnosticResultLabel"), R (20, 294, 460, 16));

    click (loop, button ("resetLinkButton"));
    auto& confirm = child<ResetLinkConfirmOverlay> (*panel, "confirmOverlay");
    // The card is centred in the panel: (500 - 280) / 2 = 110 and (330 - 160) / 2 = 85; the
    // buttons start 12 px inside it and 116 + 12 apart.
    EXPECT_EQ (confirm.getCardBounds(), juce::Rectangle<float> (110, 85, 280, 160));
    EXPECT_EQ (child<juce::Button> (confirm, "continueButton").getBounds(), R (122, 195, 116, 30));
    EXPECT_EQ (child<juce::Button> (confirm, "cancelButton").getBounds(), R (250, 195, 116, 30));
    // Cancelling first leaves only the beep overlay on screen for the checks that follow.
    click (loop, child<juce::Button> (confirm, "cancelButton"));

    click (loop, button ("beepOnButton"));
    auto& beep = child<BeepWarningOverlay> (*panel, "beepOverlay");
    // Centred again: (500 - 300) / 2 = 100 and (330 - 200) / 2 = 65, with the button at 100 + (300
    // - 150) / 2 = 175.
    EXPECT_EQ (beep.getCardBounds(), juce::Rectangle<float> (100, 65, 300, 200));
    EXPECT_EQ (child<juce::Button> (beep, "gotItButton").getBounds(), R (175, 219, 150, 30));

    panel->setSize (420, 300);
    EXPECT_EQ (beep.getBounds(), panel->getLocalBounds()) << "a visible overlay follows the panel's size";
    // After the resize, (420 - 300) / 2 = 60 and (300 - 200) / 2 = 50.
    EXPECT_EQ (beep.getCardBounds(), juce::Rectangle<float> (60, 50, 300, 200));
}

TEST_F (SettingsPanelBehaviour, DrawsTheCurrentTabUnderlinedAndTheSelectedQualityFilledGreen)
{
    // Set before openPanel so the panel is built with High, the 256000 preset, already selected.
    processor->setEncoderBitrate (256000);
    openPanel();
    const auto settingsTab = button ("settingsTabButton").getBounds();
    const auto updatesTab = button ("updatesTabButton").getBounds();
    // The underline is sampled in the tab's centre column on its last pixel row, taken from a
    // snapshot of the whole panel.
    const auto underline = [this] (juce::Rectangle<int> tab)
    { return pixelAt (*panel, tab.getCentreX(), tab.getBottom() - 1); };
    EXPECT_TRUE (near (underline (settingsTab), Palette::accentGreen));
    EXPECT_FALSE (near (underline (updatesTab), Palette::accentGreen));

    const auto fill = [this] (const char* id)
    {
        const auto b = button (id).getBounds();
        // Sampling 3 px in from the left edge at mid-height reads the button's fill; near() allows
        // 3 steps per channel and ignores alpha.
        return pixelAt (*panel, b.getX() + 3, b.getCentreY());
    };
    EXPECT_TRUE (near (fill ("qualityHighButton"), Palette::accentGreen));
    EXPECT_TRUE (near (fill ("qualityGoodButton"), Palette::panel));
    EXPECT_TRUE (near (fill ("qualityMasterButton"), Palette::panel));

    click (loop, button ("updatesTabButton"));
    EXPECT_TRUE (near (underline (updatesTab), Palette::accentGreen));
    EXPECT_FALSE (near (underline (settingsTab), Palette::accentGreen));
}
