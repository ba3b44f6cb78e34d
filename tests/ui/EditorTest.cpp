// The plug-in window on a real processor: its geometry, what it shows for each state and over time, what
// its controls do, and the pixels its drawing fixes.

#include "EditorFixture.h"

#include "support/TestSupport.h"

#include <cmath>

namespace
{
// One row of the layout table: a component ID and its expected bounds in editor coordinates.
struct ExpectedBounds
{
    const char* id;
    juce::Rectangle<int> bounds;
};

bool isGreenish (juce::Colour c)
{
    // Accepts any colour with green above 120, red below 140 and blue below 160. Shaded or blended
    // greens therefore pass, not just one exact value.
    return c.getGreen() > 120 && c.getRed() < 140 && c.getBlue() < 160;
}

/** A point at a radius and an angle (radians clockwise from 12 o'clock) around a centre. */
juce::Point<int> atAngle (juce::Point<float> centre, float radius, float angle)
{
    // Screen y grows downward, so the cosine is subtracted: angle 0 is straight above the centre
    // and pi/2 is to its right. For example, centre (64, 119) with radius 18.75 at angle 0 gives
    // (64, 100.25), which rounds to (64, 100).
    return juce::Point<float> (centre.x + radius * std::sin (angle), centre.y - radius * std::cos (angle))
        .roundToInt();
}

juce::MouseEvent mouseEvent (juce::Component& target, float x, float y, juce::ModifierKeys mods,
                             int clicks = 1)
{
    const auto now = juce::Time::getCurrentTime();
    // The event and its mouse-down share the position and the current time. clicks is the click
    // count, 2 for a double-click.
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), {x, y}, mods,
                             juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &target,
                             &target, now, {x, y}, now, clicks, false);
}

void processFullScaleBlock (OrvanepelkoAudioProcessor& processor, float level)
{
    // Every sample on both channels is set to level, so the block's peak is exactly level; 1.0 is
    // full scale.
    juce::AudioBuffer<float> block (2, 512);
    for (int channel = 0; channel < 2; ++channel)
        juce::FloatVectorOperations::fill (block.getWritePointer (channel), level, 512);
    juce::MidiBuffer midi;
    processor.processBlock (block, midi);
}
} // namespace

using Editor = EditorFixture;

// The window is fixed at 500 by 330, and each child must sit at exactly these bounds. A layout
// change must update this table.
TEST_F (Editor, LaysOutEveryChildAtTheStandardSize)
{
    auto& editor = openEditor();
    ASSERT_EQ (editor.getWidth(), 500);
    ASSERT_EQ (editor.getHeight(), 330);
    EXPECT_FALSE (editor.isResizable());

    const ExpectedBounds table[] = {
        {"settingsButton", {460, 7, 24, 24}},
        {"statusLabel", {36, 36, 224, 24}},
        {"listenerCountLabel", {260, 36, 224, 24}},
        {"gainCaption", {28, 79, 72, 14}},
        {"gainKnob", {42, 97, 44, 44}},
        {"gainValueLabel", {28, 145, 72, 18}},
        {"meter", {121, 79, 307, 84}},
        {"peakLabel", {425, 114, 40, 14}},
        {"startStopButton", {16, 179, 468, 36}},
        {"muteButton", {16, 221, 468, 32}},
        {"linkField", {16, 259, 398, 26}},
        {"copyButton", {420, 259, 64, 26}},
        {"versionLabel", {16, 291, 468, 16}},
    };
    for (const auto& row : table)
        EXPECT_EQ (child (row.id).getBounds(), row.bounds) << row.id;

    // The children are added in painting order, the controls before the clip indicator.
    const juce::StringArray order{"settingsButton", "statusLabel",    "listenerCountLabel", "startStopButton",
                                  "muteButton",     "linkField",      "copyButton",         "versionLabel",
                                  "gainCaption",    "gainValueLabel", "gainKnob",           "peakLabel",
                                  "meter"};
    // A child's index is its z-order, so later children paint over earlier ones. The meter comes
    // last and covers peakLabel's left edge at x 425 to 427.
    for (int i = 0; i < order.size(); ++i)
        EXPECT_EQ (editor.getChildComponent (i)->getComponentID(), order[i]);
}

TEST_F (Editor, PaintsTheDecorationsAndTheStatusDotOfEachState)
{
    makeProcessor();
    auto& editor = openEditor();
    keepSnapshot ("idle");
    auto image = snapshot();
    // Samples fixed background pixels, then the status dot at (24, 48) in each state. The dot is
    // left of statusLabel and level with its middle, since the label spans y 36 to 59.
    EXPECT_EQ (image.getPixelAt (250, 10), juce::Colour (0xff161616)) << "header band";
    EXPECT_EQ (image.getPixelAt (250, 60), juce::Colour (0xff1f1f1f)) << "separator";
    EXPECT_EQ (image.getPixelAt (250, 120), juce::Colour (0xff1a1a1a)) << "panel";
    EXPECT_EQ (image.getPixelAt (100, 120), juce::Colour (0xff2a2a2a)) << "divider";
    EXPECT_EQ (image.getPixelAt (24, 48), juce::Colour (0xff888888)) << "idle dot";
    bool logoDrawn = false;
    // Scans row 19 from x 16 to 95 for any greenish pixel, so the mark may move or change shape
    // without failing the test.
    for (int x = 16; x < 96 && ! logoDrawn; ++x)
        logoDrawn = isGreenish (image.getPixelAt (x, 19));
    EXPECT_TRUE (logoDrawn) << "the mark's green in the header";

    processor->startStreaming();
    deliverPending();
    // State 1 after starting; the dot changes once the queued change is delivered.
    EXPECT_EQ (snapshot().getPixelAt (24, 48), juce::Colour (0xfffacc15)) << "waiting dot";
    processor->getWebRTCManager().onConnectionStateChanged (2);
    deliverPending();
    EXPECT_EQ (snapshot().getPixelAt (24, 48), juce::Colour (0xff4ade80)) << "live dot";
    // State 3 is pushed straight into the editor rather than reached through the processor.
    editor.showStreamingState (3);
    EXPECT_EQ (snapshot().getPixelAt (24, 48), juce::Colour (0xffe05555)) << "error dot";
}

// None of the checks below are preceded by a tick or a delivery, so the editor must read the live
// state when it is built.
TEST_F (Editor, OpenedWhileLiveShowsTheSessionAtOnce)
{
    makeProcessor();
    goLive();
    openEditor();
    EXPECT_EQ (text ("startStopButton"), "Stop Streaming");
    EXPECT_TRUE (child<juce::Button> ("startStopButton").getToggleState());
    EXPECT_EQ (text ("statusLabel"), "Live");
    // The link is the scripted server's base URL, then /listen/, then the studio id written in
    // SetUp.
    EXPECT_EQ (text ("linkField"), juce::String (server.baseUrl() + "/listen/" + studio));
    EXPECT_TRUE (child ("copyButton").isEnabled());

    // The snapshots kept here are for a person to look at and are not compared with anything.
    processFullScaleBlock (*processor, 0.4f);
    tick (3);
    keepSnapshot ("live");
    click ("muteButton");
    keepSnapshot ("live-muted");
}

// The update flag makes the start fail into state 3 and is then cleared. What remains to test is
// how a window opened in state 3 handles it.
TEST_F (Editor, OpenedInTheErrorStateOffersStopAndAClickStops)
{
    auto& processor = makeProcessor();
    processor.setUpdateRequired (true);
    processor.startStreaming();
    ASSERT_EQ (processor.getStreamingState(), 3);
    processor.setUpdateRequired (false);

    openEditor();
    EXPECT_EQ (text ("startStopButton"), "Stop Streaming");
    EXPECT_EQ (text ("statusLabel"), "Update required to keep streaming.");

    // In state 3 the button offers Stop, and a click takes the processor to state 0.
    click ("startStopButton");
    EXPECT_EQ (processor.getStreamingState(), 0);
    EXPECT_EQ (text ("startStopButton"), "Start Streaming");
    EXPECT_EQ (text ("statusLabel"), "Disconnected");
}

TEST_F (Editor, StartAndStopFollowTheSession)
{
    auto& processor = makeProcessor();
    openEditor();
    EXPECT_EQ (text ("linkField"), "");
    EXPECT_FALSE (child ("copyButton").isEnabled());
    // Before streaming, the copy button is both disabled and drawn at alpha 0.4; starting restores
    // alpha 1.
    EXPECT_FLOAT_EQ (child ("copyButton").getAlpha(), 0.4f);

    click ("startStopButton");
    EXPECT_EQ (processor.getStreamingState(), 1);
    EXPECT_EQ (text ("startStopButton"), "Stop Streaming");
    EXPECT_EQ (text ("statusLabel"), "Waiting for listeners");
    EXPECT_EQ (textColour ("statusLabel"), juce::Colour (0xfffacc15));
    EXPECT_EQ (text ("linkField"), processor.getListenUrl());
    EXPECT_TRUE (child ("copyButton").isEnabled());
    EXPECT_FLOAT_EQ (child ("copyButton").getAlpha(), 1.0f);

    click ("startStopButton");
    EXPECT_EQ (processor.getStreamingState(), 0);
    EXPECT_EQ (text ("startStopButton"), "Start Streaming");
    EXPECT_EQ (text ("statusLabel"), "Disconnected");
    EXPECT_EQ (text ("linkField"), "");
    EXPECT_FALSE (child ("copyButton").isEnabled());
}

TEST_F (Editor, AStartThatFailsAtOnceLeavesTheButtonOff)
{
    auto& processor = makeProcessor();
    // This instance shares the folder that holds the lock, so once it streams, the window's
    // processor cannot start.
    OrvanepelkoAudioProcessor otherInstance (processorOptions());
    otherInstance.startStreaming();
    ASSERT_EQ (otherInstance.getStreamingState(), 1);

    openEditor();
    click ("startStopButton");
    // A start that fails inside the click ends in state 3 with the toggle off and Start offered
    // again. A window opened already in state 3 offers Stop instead.
    EXPECT_EQ (processor.getStreamingState(), 3);
    EXPECT_FALSE (child<juce::Button> ("startStopButton").getToggleState());
    EXPECT_EQ (text ("startStopButton"), "Start Streaming");
    EXPECT_EQ (text ("statusLabel"), "Another instance is streaming.");
    EXPECT_EQ (textColour ("statusLabel"), juce::Colour (0xffffffff));

    // The error text turns red after nine ticks.
    tick (8);
    // Still white after eight steps, so the change happens on exactly the ninth.
    EXPECT_EQ (textColour ("statusLabel"), juce::Colour (0xffffffff));
    tick();
    EXPECT_EQ (textColour ("statusLabel"), juce::Colour (0xffe05555));
    // TearDown does not know of this instance, so it is stopped here before it goes out of scope.
    otherInstance.stopStreaming (1, false);
}

TEST_F (Editor, CopyPutsTheLinkOnTheClipboardAndSaysSoForTwoSecondsFromTheFirstPress)
{
    auto& processor = makeProcessor();
    openEditor();
    click ("startStopButton");
    // The clipboard first holds other text, so the check below shows that the copy wrote it.
    juce::SystemClipboard::copyTextToClipboard ("something else");

    const auto firstPress = juce::Time::getMillisecondCounter();
    click ("copyButton");
    EXPECT_EQ (juce::SystemClipboard::getTextFromClipboard(), processor.getListenUrl());
    EXPECT_EQ (text ("copyButton"), "Copied!");

    // A second press about one second later must not restart the two-second hold.
    pumpUntil ([] { return false; }, 1000);
    click ("copyButton");
    EXPECT_EQ (text ("copyButton"), "Copied!");

    // The reset is timed from the first press. Ending before 2900 ms shows the second press, at
    // about 1000 ms, did not restart the hold, which would end near 3000 ms.
    ASSERT_TRUE (pumpUntil ([this] { return text ("copyButton") == "Copy"; }, 3000));
    const auto elapsed = juce::Time::getMillisecondCounter() - firstPress;
    EXPECT_GE (elapsed, 1500u) << "JUCE's timers may fire a little early";
    EXPECT_LT (elapsed, 2900u) << "back to Copy two seconds after the first press, not the second";
    // Runs on past the moment two seconds after the second press before the test ends.
    pumpUntil ([] { return false; }, 1200);
}

// A Copied! reset and a state change are left pending, the editor is destroyed, and the stream is
// stopped. The 2.3 s pump outlasts the two-second hold, so both arrive with no window; the test
// passes if nothing fails on the way.
TEST_F (Editor, NothingReachesAWindowThatClosed)
{
    auto& processor = makeProcessor();
    openEditor();
    click ("startStopButton");
    click ("copyButton");

    // Closed within the two seconds of "Copied!", with notifications still queued for it.
    processor.getWebRTCManager().onConnectionStateChanged (2);
    editor.reset();
    processor.stopStreaming (1, false);
    pumpUntil ([] { return false; }, 2300);
    SUCCEED() << "the delayed reset and the queued notifications found the window gone";
}

TEST_F (Editor, GearOpensTheSettingsWithTheProcessorsValues)
{
    auto& processor = makeProcessor();
    openEditor();
    auto& panel = child ("settingsPanel");
    EXPECT_FALSE (panel.isVisible());
    // The settings panel is a child covering the whole window and is hidden until the gear is
    // clicked.
    EXPECT_EQ (panel.getBounds(), editor->getLocalBounds());

    // The panel reads the processor's values when it opens: a 320000 bitrate shows as the master
    // quality choice.
    processor.setEncoderBitrate (320000);
    click ("settingsButton");
    EXPECT_TRUE (panel.isVisible());
    EXPECT_TRUE (
        dynamic_cast<juce::Button*> (panel.findChildWithID ("qualityMasterButton"))->getToggleState());
    keepSnapshot ("settings");
    dynamic_cast<juce::Button*> (panel.findChildWithID ("updatesTabButton"))->triggerClick();
    deliverPending();
    keepSnapshot ("settings-updates");

    dynamic_cast<juce::Button*> (panel.findChildWithID ("closeButton"))->triggerClick();
    deliverPending();
    EXPECT_FALSE (panel.isVisible());
}

TEST_F (Editor, ResetLinkWhileLiveStopsAndHoldsItsMessage)
{
    auto& processor = makeProcessor();
    openEditor();
    click ("startStopButton");
    const auto oldLink = processor.getListenUrl();
    ASSERT_EQ (text ("linkField"), oldLink);

    click ("settingsButton");
    auto& panel = child ("settingsPanel");
    // The reset asks for confirmation in an overlay on the panel, and only its continue button
    // carries it out.
    dynamic_cast<juce::Button*> (panel.findChildWithID ("resetLinkButton"))->triggerClick();
    deliverPending();
    auto* overlay = panel.findChildWithID ("confirmOverlay");
    ASSERT_NE (overlay, nullptr);
    dynamic_cast<juce::Button*> (overlay->findChildWithID ("continueButton"))->triggerClick();
    deliverPending();

    // Resetting while streaming stops the stream, closes the panel, clears the link and shows a
    // message.
    EXPECT_EQ (processor.getStreamingState(), 0);
    EXPECT_FALSE (panel.isVisible());
    EXPECT_EQ (text ("linkField"), "");
    EXPECT_EQ (text ("startStopButton"), "Start Streaming");
    EXPECT_EQ (text ("statusLabel"), "Link reset. Start Streaming to continue.");
    EXPECT_EQ (textColour ("statusLabel"), juce::Colour (0xffffffff));

    // A state notification inside the hold leaves the message; one after it replaces it.
    editor->streamingStateChanged (0);
    // Inside the hold, a notification after 59 steps still leaves the message. The 60th step ends
    // the hold, so the next notification writes Disconnected.
    deliverPending();
    tick (59);
    EXPECT_EQ (text ("statusLabel"), "Link reset. Start Streaming to continue.");
    tick();
    editor->streamingStateChanged (0);
    deliverPending();
    EXPECT_EQ (text ("statusLabel"), "Disconnected");

    // The new link differs from the old one, so these routes use the studio id the processor holds
    // now, not the one SetUp routed.
    server.route ("GET", "/session/" + processor.getStudioId().toStdString(),
                  std::vector<Reply>{Reply (200, "{\"listeners\": {}}")});
    server.route ("DELETE", "/session/" + processor.getStudioId().toStdString(),
                  std::vector<Reply>{Reply (200, "{}")});
    click ("startStopButton");
    EXPECT_EQ (processor.getStreamingState(), 1);
    EXPECT_EQ (text ("linkField"), processor.getListenUrl());
    EXPECT_NE (text ("linkField"), oldLink);
}

TEST_F (Editor, MuteFlipsTheProcessorAndBlinksWhileMuted)
{
    auto& processor = makeProcessor();
    auto& editor = openEditor();
    EXPECT_EQ (text ("muteButton"), "Mute");
    // (250, 221) is on the top edge of muteButton, which starts at y 221; (30, 237) is inside its
    // fill.
    EXPECT_EQ (snapshot().getPixelAt (250, 221), juce::Colour (0xff444444)) << "grey outline, unmuted";

    click ("muteButton");
    EXPECT_TRUE (processor.isMuted());
    EXPECT_EQ (text ("muteButton"), "Muted");
    ASSERT_FALSE (editor.isMuteBlinkOn());
    auto image = snapshot();
    EXPECT_EQ (image.getPixelAt (250, 221), juce::Colour (0xffef4444)) << "red phase outline";
    EXPECT_EQ (image.getPixelAt (30, 237), juce::Colour (0xff0f0f0f)) << "muted fill";

    // The blink changes phase every 18 timer steps: off from the click, on after 18, off again
    // after 36.
    tick (18);
    ASSERT_TRUE (editor.isMuteBlinkOn());
    EXPECT_EQ (snapshot().getPixelAt (250, 221), juce::Colour (0xffffffff)) << "white phase outline";
    tick (18);
    EXPECT_FALSE (editor.isMuteBlinkOn());

    click ("muteButton");
    EXPECT_FALSE (processor.isMuted());
    EXPECT_EQ (text ("muteButton"), "Mute");
}

TEST_F (Editor, StartStopButtonIsGreenWhenOffAndRedWhenOn)
{
    makeProcessor();
    openEditor();
    child<juce::Button> ("startStopButton").setState (juce::Button::buttonOver);
    // (30, 197) lies inside startStopButton, which spans y 179 to 214, and (250, 179) lies on its
    // top edge. While off, hovering leaves the fill unchanged.
    EXPECT_EQ (snapshot().getPixelAt (30, 197), juce::Colour (0xff0f1a0f)) << "no hover shade while off";
    child<juce::Button> ("startStopButton").setState (juce::Button::buttonNormal);
    auto off = snapshot();
    EXPECT_EQ (off.getPixelAt (30, 197), juce::Colour (0xff0f1a0f)) << "off fill";
    EXPECT_TRUE (isGreenish (off.getPixelAt (250, 179))) << "green outline";

    click ("startStopButton");
    // Right after the click the pressed shade shows, and settle waits for it to end before the on
    // fill is checked.
    EXPECT_EQ (snapshot().getPixelAt (30, 197), juce::Colour (0xff2a0f0f)) << "pressed shade while on";
    settle();
    auto on = snapshot();
    EXPECT_EQ (on.getPixelAt (30, 197), juce::Colour (0xff1a0a0a)) << "on fill";
    const auto outline = on.getPixelAt (250, 179);
    // The outline while on is checked loosely: red above 120 and green below 100.
    EXPECT_GT (outline.getRed(), 120);
    EXPECT_LT (outline.getGreen(), 100);
}

TEST_F (Editor, ListenerLineShowsPendingAndSilentListeners)
{
    struct Case
    {
        int connected, polled, answered, notListening;
        const char* text;
        bool highlighted;
    };
    // Each row gives the connected, polled, answered and not-listening counts and the expected
    // line. For example, 3 connected of 5 polled with 3 answered shows 2 connecting. When fewer
    // are polled than connected, nothing is added and the line is not highlighted.
    const Case cases[] = {
        {0, 0, 0, 0, "Listeners: 0 / 8", false},
        {3, 5, 3, 0, "Listeners: 3 / 8  (2 connecting)", true},
        {3, 5, 3, 2, "Listeners: 3 / 8  (2 connecting)", true},
        {3, 5, 5, 2, "Listeners: 3 / 8  (2 not listening)", true},
        {1, 5, 5, 4, "Listeners: 1 / 8  (1 not listening)", true},
        {2, 1, 3, 0, "Listeners: 2 / 8", false},
    };
    for (const auto& c : cases)
    {
        const auto line = describeListeners (c.connected, c.polled, c.answered, c.notListening);
        EXPECT_EQ (line.text, c.text) << c.connected << " " << c.polled << " " << c.answered;
        EXPECT_EQ (line.highlighted, c.highlighted) << c.text;
    }
}

TEST_F (Editor, ListenerLineFollowsThePolledListenerTable)
{
    // The polled table holds two listeners without an offer. Once the processor has seen both,
    // with none connected, the line shows them as connecting, in the colour the status label uses
    // while waiting.
    routePolls (
        {Reply (200, "{\"listeners\": {\"l1\": {\"hasOffer\": false}, \"l2\": {\"hasOffer\": false}}}")});
    auto& processor = makeProcessor();
    openEditor();
    tick();
    // Before streaming, the line reads 0 of 8 in grey.
    EXPECT_EQ (text ("listenerCountLabel"), "Listeners: 0 / 8");
    EXPECT_EQ (textColour ("listenerCountLabel"), juce::Colour (0xff888888));

    processor.startStreaming();
    ASSERT_TRUE (pumpUntil ([&] { return processor.getSignalingClient().getListenerCount() == 2; }, 5000));
    tick();
    EXPECT_EQ (text ("listenerCountLabel"), "Listeners: 0 / 8  (2 connecting)");
    EXPECT_EQ (textColour ("listenerCountLabel"), juce::Colour (0xfffacc15));
}

TEST_F (Editor, LiveStatusTellsALostServiceAndItsReturn)
{
    // The scripted poll answers 200, then three 503s, then 200. The processor reports the
    // connection lost after the failures and back after the final success. The status line and dot
    // follow on the next timer step.
    routePolls ({Reply (200, "{\"listeners\": {}}"), Reply (503, "{}"), Reply (503, "{}"), Reply (503, "{}"),
                 Reply (200, "{\"listeners\": {}}")});
    auto& processor = makeProcessor();
    openEditor();
    goLive();

    ASSERT_TRUE (pumpUntil ([&] { return processor.isConnectionLost(); }, 10000));
    tick();
    EXPECT_EQ (text ("statusLabel"), "No connection to Orvane");
    EXPECT_EQ (textColour ("statusLabel"), juce::Colour (0xfffacc15));
    EXPECT_EQ (snapshot().getPixelAt (24, 48), juce::Colour (0xfffacc15));

    ASSERT_TRUE (pumpUntil ([&] { return ! processor.isConnectionLost(); }, 10000));
    tick();
    EXPECT_EQ (text ("statusLabel"), "Live");
    EXPECT_EQ (textColour ("statusLabel"), juce::Colour (0xff888888));
    EXPECT_EQ (snapshot().getPixelAt (24, 48), juce::Colour (0xff4ade80));
}

TEST_F (Editor, LiveStatusShowsStandby)
{
    auto& processor = makeProcessor();
    openEditor();
    goLive();
    // Standby is set on the processor directly. The text keeps its grey colour while the dot takes
    // the waiting colour.
    processor.handleStandbyChanged (true);
    tick();
    EXPECT_EQ (text ("statusLabel"), "Standby - no audio for 30 min");
    EXPECT_EQ (textColour ("statusLabel"), juce::Colour (0xff888888));
    EXPECT_EQ (snapshot().getPixelAt (24, 48), juce::Colour (0xfffacc15));
}

TEST_F (Editor, GainReadoutShowsOneDecimalOrMinusInfinity)
{
    // Values at or below -59 dB read -inf, while -58.9 and above show one decimal.
    const std::pair<double, const char*> cases[] = {
        {-60.0, "-inf dB"}, {-59.0, "-inf dB"}, {-58.9, "-58.9 dB"}, {-12.5, "-12.5 dB"},
        {0.0, "0.0 dB"},    {6.0, "6.0 dB"},    {12.0, "12.0 dB"},
    };
    makeProcessor();
    openEditor();
    for (const auto& [value, expected] : cases)
    {
        // Set without notification, so the label can only change through the timer step.
        child<juce::Slider> ("gainKnob").setValue (value, juce::dontSendNotification);
        tick();
        EXPECT_EQ (text ("gainValueLabel"), expected) << value;
        EXPECT_TRUE (child ("gainValueLabel").isVisible());
    }
}

TEST_F (Editor, AFullScalePeakIsHeldInRedThenFalls)
{
    auto& processor = makeProcessor();
    openEditor();
    tick (2);
    processFullScaleBlock (processor, 1.0f);
    tick();
    // A reading moves once every three timer steps. The full-scale peak reads 0.0 in the clip
    // colour and is held for 20 readings. It then falls 0.3 dB per reading: after 18 more readings
    // it is -0.6 - 5.4 = -6.0.
    EXPECT_EQ (text ("peakLabel"), "0.0");
    EXPECT_EQ (textColour ("peakLabel"), juce::Colour (0xffef4444));

    processFullScaleBlock (processor, 0.0f);
    tick (3 * 20);
    EXPECT_EQ (text ("peakLabel"), "0.0") << "held for twenty steps";
    tick (3);
    EXPECT_EQ (text ("peakLabel"), "-0.3");
    tick (3);
    EXPECT_EQ (text ("peakLabel"), "-0.6");
    tick (3 * 18);
    EXPECT_EQ (text ("peakLabel"), "-6.0");
    // At -6.0 the readout takes the waiting colour, and one reading lower it turns grey.
    EXPECT_EQ (textColour ("peakLabel"), juce::Colour (0xfffacc15));
    tick (3);
    EXPECT_EQ (textColour ("peakLabel"), juce::Colour (0xff888888));
}

TEST_F (Editor, ClipIndicatorLightsAndAClickResetsIt)
{
    auto& processor = makeProcessor();
    auto& editor = openEditor();
    // The LED is a button among the editor's direct children and must lie inside the window.
    auto& led = child<juce::Button> ("peakLedButton");
    EXPECT_TRUE (led.isVisible());
    EXPECT_FALSE (led.getBounds().isEmpty());
    EXPECT_TRUE (editor.getLocalBounds().contains (led.getBounds()));

    processFullScaleBlock (processor, 1.0f);
    tick();
    EXPECT_EQ (led.findColour (juce::TextButton::buttonColourId), juce::Colour (0xffef4444));
    // A click clears the processor's clip flag, and the next tick restores the unlit colour.
    click ("peakLedButton");
    EXPECT_FALSE (processor.hasClipped());
    tick();
    EXPECT_EQ (led.findColour (juce::TextButton::buttonColourId), juce::Colour (0xff1a1a1a));
}

TEST_F (Editor, KnobDragsLinearlyWithAFineModeAndReturnsToZero)
{
    auto& processor = makeProcessor();
    openEditor();
    auto& knob = child<FineDragSlider> ("gainKnob");
    const auto logMark = testsupport::logMark();

    // A 100 px drag up, from y 30 to -70, asks for 28.8 dB: the plain drag is 0.288 dB per pixel
    // and clamps at the 12 dB top.
    knob.mouseDown (mouseEvent (knob, 22, 30, {}));
    knob.mouseDrag (mouseEvent (knob, 22, -70, {}));
    knob.mouseUp (mouseEvent (knob, 22, -70, {}));
    EXPECT_DOUBLE_EQ (knob.getValue(), 12.0) << "28.8 dB asked, clamped";
    EXPECT_FLOAT_EQ (processor.getStreamingGainDb(), 12.0f);

    knob.setValue (0.0, juce::sendNotificationSync);
    const juce::ModifierKeys shift (juce::ModifierKeys::shiftModifier);
    knob.mouseDown (mouseEvent (knob, 22, 30, shift));
    // With Shift, the same 100 px in one-pixel steps gives 2.88 dB, a tenth of the plain rate, and
    // the knob holds 2.9.
    for (int y = 29; y >= -70; --y)
        knob.mouseDrag (mouseEvent (knob, 22, static_cast<float> (y), shift));
    knob.mouseUp (mouseEvent (knob, 22, -70, shift));
    EXPECT_NEAR (knob.getValue(), 2.9, 1e-9) << "2.88 dB in 100 one-pixel steps";
    tick();
    EXPECT_EQ (text ("gainValueLabel"), "2.9 dB");

    // Alt+click and double-click both return the knob to 0 dB, and the processor's gain follows.
    const juce::ModifierKeys alt (juce::ModifierKeys::altModifier | juce::ModifierKeys::leftButtonModifier);
    knob.mouseDown (mouseEvent (knob, 22, 22, alt));
    knob.mouseUp (mouseEvent (knob, 22, 22, alt));
    EXPECT_DOUBLE_EQ (knob.getValue(), 0.0) << "Alt+click";
    EXPECT_FLOAT_EQ (processor.getStreamingGainDb(), 0.0f);

    knob.setValue (-20.0, juce::sendNotificationSync);
    knob.mouseDoubleClick (mouseEvent (knob, 22, 22, {}, 2));
    EXPECT_DOUBLE_EQ (knob.getValue(), 0.0) << "double-click";
    EXPECT_FLOAT_EQ (processor.getStreamingGainDb(), 0.0f);

    // The knob logs one line per mouse-down with its Alt and Shift state. The three lines come
    // from the plain, Shift and Alt presses; the double-click is sent without a mouse-down.
    EXPECT_EQ (testsupport::logCountSince (logMark, "FineDragSlider::mouseDown alt="), 3);
    EXPECT_EQ (testsupport::logCountSince (logMark, "FineDragSlider::mouseDown alt=0 shift=1"), 1);
    EXPECT_EQ (testsupport::logCountSince (logMark, "FineDragSlider::mouseDown alt=1 shift=0"), 1);
}

TEST_F (Editor, KnobDrawsItsArcUpToTheValue)
{
    makeProcessor();
    openEditor();
    auto& knob = child<juce::Slider> ("gainKnob");
    // Samples the arc at radius 18.75 around the knob's centre. -2.2 is near the start of the
    // travel at lower left, plus or minus 0.5 either side of the top, and 2.2 near the end.
    const auto centre = knob.getBounds().toFloat().getCentre();
    constexpr float arcRadius = 18.75f;
    const float leftOfTop = -0.5f, rightOfTop = 0.5f, nearEnd = 2.2f;

    auto greenAt = [&] (float angle)
    {
        return isGreenish (snapshot().getPixelAt (atAngle (centre, arcRadius, angle).x,
                                                  atAngle (centre, arcRadius, angle).y));
    };

    // At -60 dB nothing is lit, at 0 dB the arc runs from the start to the top, and at +12 dB it
    // runs the whole way.
    knob.setValue (-60.0);
    EXPECT_FALSE (greenAt (-2.2f));
    EXPECT_FALSE (greenAt (leftOfTop));
    knob.setValue (0.0);
    EXPECT_TRUE (greenAt (-2.2f));
    EXPECT_TRUE (greenAt (leftOfTop));
    EXPECT_FALSE (greenAt (rightOfTop)) << "the arc ends at 12 o'clock at 0 dB";
    knob.setValue (12.0);
    EXPECT_TRUE (greenAt (rightOfTop));
    EXPECT_TRUE (greenAt (nearEnd)) << "the whole travel at +12 dB";
}

TEST_F (Editor, OfflineRenderChangesAreLogged)
{
    auto& processor = makeProcessor();
    openEditor();
    const auto mark = testsupport::logMark();

    // Blocks far faster than real time: the speed detector calls it an offline render.
    for (int i = 0; i < 200 && ! processor.isOfflineRenderDetected(); ++i)
        processFullScaleBlock (processor, 0.1f);
    ASSERT_TRUE (processor.isOfflineRenderDetected());
    tick();
    // The speed is held in tenths and is logged with one decimal on the next timer step.
    const auto speed = juce::String (processor.getRenderSpeedX10() / 10.0, 1);
    EXPECT_EQ (testsupport::logCountSince (
                   mark, juce::String::fromUTF8 ("Offline render detected \xe2\x80\x94 streaming paused (~") +
                             speed + "x realtime)"),
               1);
    // A further step must not log the line again.
    tick();
    EXPECT_EQ (testsupport::logCountSince (mark, "Offline render detected"), 1) << "once per change";
}

TEST_F (Editor, FooterTellsTheUpdateStatus)
{
    auto& processor = makeProcessor();
    openEditor();
    tick();
    EXPECT_EQ (text ("versionLabel"), "v1.0.21 | Orvane");
    EXPECT_EQ (textColour ("versionLabel"), juce::Colour (0xff555555));

    // An answer whose first field is false shows an update as available while Start stays enabled.
    processor.applyVersionAnswer ({false, {}, {}, "1.0.22"});
    tick();
    EXPECT_EQ (text ("versionLabel"), "v1.0.21 | Update available");
    EXPECT_EQ (textColour ("versionLabel"), juce::Colour (0xfffacc15));
    EXPECT_TRUE (child ("startStopButton").isEnabled());
}

TEST_F (Editor, ARequiredUpdateCoversTheWindowUntilItIsLifted)
{
    auto& processor = makeProcessor();
    openEditor();
    click ("startStopButton");
    ASSERT_EQ (processor.getStreamingState(), 1);

    // A required answer stops the stream at once. From the next tick, the update screen covers the
    // whole window with the answer's message and version, and the controls beneath are hidden and
    // disabled.
    processor.applyVersionAnswer ({true, "Please update.", {}, "1.0.22"});
    deliverPending();
    EXPECT_EQ (processor.getStreamingState(), 0);
    tick();
    auto& screen = child<UpdateRequiredComponent> ("updateScreen");
    EXPECT_TRUE (screen.isVisible());
    EXPECT_EQ (screen.getBounds(), editor->getLocalBounds());
    EXPECT_EQ (screen.getMessage(), "Please update.");
    EXPECT_EQ (screen.getRequiredVersion(), "1.0.22");
    EXPECT_FALSE (child ("startStopButton").isVisible());
    EXPECT_FALSE (child ("settingsButton").isVisible());
    EXPECT_EQ (text ("versionLabel"), "v1.0.21 | Update required");
    EXPECT_EQ (textColour ("versionLabel"), juce::Colour (0xffef4444));
    EXPECT_FALSE (child ("startStopButton").isEnabled());
    // The top row of the window is the screen's bar, so the screen is drawn over everything else.
    EXPECT_EQ (snapshot().getPixelAt (250, 1), juce::Colour (0xffef4444)) << "the screen's red bar on top";
    keepSnapshot ("update-required");

    // A later answer that does not require the update lifts the screen, and Start works again.
    processor.applyVersionAnswer ({false, {}, {}, "1.0.22"});
    tick();
    EXPECT_FALSE (screen.isVisible());
    EXPECT_TRUE (child ("startStopButton").isVisible());
    EXPECT_TRUE (child ("startStopButton").isEnabled());
    EXPECT_EQ (text ("versionLabel"), "v1.0.21 | Update available");
    click ("startStopButton");
    EXPECT_EQ (processor.getStreamingState(), 1);
}

TEST_F (Editor, MeterLightsItsSegmentsInTheirColours)
{
    auto& processor = makeProcessor();
    VuMeterComponent meter (processor);
    // Tests the meter on its own at 307 by 84 px. Segment i is sampled at x 9i+3, so segments are
    // 9 px apart. The left row is sampled at y 17 and the right at y 62.
    meter.setBounds (0, 0, 307, 84);
    auto segmentPixel = [&] (int index, int row)
    {
        const auto image = meter.createComponentSnapshot (meter.getLocalBounds(), true, 1.0f);
        return image.getPixelAt (index * 9 + 3, row == 0 ? 2 + 15 : 47 + 15);
    };

    // Not streaming: lit segments are grey and no clip is held.
    meter.setLevels (1.0f, 0.0f);
    EXPECT_EQ (segmentPixel (0, 0), juce::Colour (0xff4a4a4a));
    EXPECT_EQ (segmentPixel (31, 0), juce::Colour (0xff4a4a4a));
    EXPECT_EQ (segmentPixel (0, 1), juce::Colour (0xff1a1a1a));
    EXPECT_FALSE (meter.isClipLeft());

    processor.startStreaming();
    ASSERT_EQ (processor.getStreamingState(), 1);
    const std::pair<int, juce::uint32> colours[] = {
        {0, 0xff1db954},  {10, 0xff1db954}, {11, 0xff3dc45a}, {16, 0xff6ed44a}, {20, 0xffa8e030},
        {23, 0xffd4c020}, {26, 0xffe09020}, {28, 0xffd05020}, {30, 0xffc03030},
    };
    // -1 dBFS lights 31 of the 32 segments, leaving segment 31 unlit; the table samples colours at
    // points along the row.
    meter.setLevels (juce::Decibels::decibelsToGain (-1.0f), 0.0f);
    EXPECT_EQ (VuMeterComponent::litSegments (juce::Decibels::decibelsToGain (-1.0f)), 31);
    for (const auto& [index, colour] : colours)
        EXPECT_EQ (segmentPixel (index, 0), juce::Colour (colour)) << index;
    EXPECT_EQ (segmentPixel (31, 0), juce::Colour (0xff1a1a1a)) << "unlit";

    // -0.9375 dBFS rounds to all 32; a clip on the left paints the last segment red in both rows.
    EXPECT_EQ (VuMeterComponent::litSegments (juce::Decibels::decibelsToGain (-0.9375f)), 32);
    meter.setLevels (1.0f, 0.0f);
    EXPECT_EQ (segmentPixel (31, 0), juce::Colour (0xffc03030));
    EXPECT_TRUE (meter.isClipLeft());
    EXPECT_FALSE (meter.isClipRight());
    EXPECT_EQ (segmentPixel (31, 1), juce::Colour (0xffc03030));
    EXPECT_EQ (segmentPixel (0, 1), juce::Colour (0xff1a1a1a));

    meter.setLevels (0.0f, 0.0f);
    // Each snapshot is one paint. After silence, 149 paints keep the clip and the 150th clears it.
    for (int paint = 0; paint < 149; ++paint)
        segmentPixel (0, 0);
    EXPECT_TRUE (meter.isClipLeft()) << "held for 150 paints";
    segmentPixel (0, 0);
    EXPECT_FALSE (meter.isClipLeft());

    meter.setLevels (1.0f, 1.0f);
    segmentPixel (0, 0);
    // A mouse-down clears the held clip at once, without waiting for paints.
    meter.mouseDown (juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), {}, {}, 0.0f, 0.0f,
                                       0.0f, 0.0f, 0.0f, &meter, &meter, juce::Time(), {}, juce::Time(), 1,
                                       false));
    EXPECT_FALSE (meter.isClipLeft()) << "a click clears the clip at once";

    // Stopping the stream clears held clips by the next paint.
    processor.stopStreaming (1, false);
    segmentPixel (0, 0);
    EXPECT_FALSE (meter.isClipLeft() || meter.isClipRight()) << "cleared when the stream stops";
}

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    ::testing::AddGlobalTestEnvironment (new GuiEnvironment());
    return RUN_ALL_TESTS();
}
