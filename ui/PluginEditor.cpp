/*
 * Builds the plugin window around the audio processor: it creates the controls, lays them out,
 * paints the background panels and keeps the readouts current from a timer. User actions call
 * straight into the processor, while its notifications about streaming state and the listen link
 * are posted to the message thread with callAsync and run only if the captured self pointer is not
 * null. Each timer tick polls the processor for meter levels, listener counts, idle stops, live
 * details, clipping, update requirements and version information. Two overlays, the settings panel
 * and the update screen, cover the whole window; while the main controls are hidden, a tick only
 * checks the update requirement.
 */
#include "ui/PluginEditor.h"

#include "core/Log.h"
#include "core/VersionCheck.h"
#include "ui/Logo.h"
#include "ui/Palette.h"

#include <cmath>

namespace
{
constexpr int maximumListeners = 8;
// The mute blink phase flips once every 18 timer ticks.
constexpr int muteBlinkTicks = 18;
// The peak readout steps once every third tick.
constexpr int peakStepTicks = 3;
// Ticks the error text stays white before refreshErrorFlash turns it red.
constexpr int errorFlashLength = 9;
// Ticks during which showStreamingState leaves the link-reset message alone.
constexpr int linkResetHoldLength = 60;
// Per-tick decay of the smoothed meter levels; e.g. 1.0 falls to 0.85, then 0.7225, unless a
// higher peak arrives.
constexpr float meterFallFactor = 0.85f;
constexpr double gainMinimumDb = -60.0, gainMaximumDb = 12.0, gainStepDb = 0.1;
// Rotary angle in radians; the knob sweeps from minus to plus this value, symmetric about the top.
constexpr float knobHalfTravel = 2.3561945f;

juce::String versionFooter (const juce::String& suffix)
{
    // The footer text: "v", the build's version, " | " and the given suffix.
    return "v" + juce::String (ORVANE_VERSION) + " | " + suffix;
}
} // namespace

//==============================================================================
OrvanepelkoAudioProcessorEditor::OrvanepelkoAudioProcessorEditor (OrvanepelkoAudioProcessor& p)
    : AudioProcessorEditor (p), processor (p)
{
    setSize (windowWidth, windowHeight);
    setResizable (false, false);
    logoDrawable = createLogoDrawable();

    // The overlays are added after the main controls, so they stack above them.
    configureChildren();
    startTimer (timerIntervalMs);
    configureOverlays();

    // What the window shows of the session is read once, now that everything exists.
    setMainControlsVisible (true);
    // The listener registered in configureChildren reports only later changes, so the current
    // state and link are read once here.
    const int state = processor.getStreamingState();
    // Any state other than 0 shows the button as on, offering Stop.
    startStopButton.setToggleState (state != 0, juce::dontSendNotification);
    updateStartStopText();
    showStreamingState (state);
    showLink (processor.getListenUrl());
    processor.notifyEditorOpened();
}

OrvanepelkoAudioProcessorEditor::~OrvanepelkoAudioProcessorEditor()
{
    // Children drop their look-and-feel pointers here, before the editor's look-and-feel members
    // are destroyed after this body.
    linkField.setLookAndFeel (nullptr);
    // From here the processor no longer calls back into this editor.
    processor.removeListener (this);
    gainKnob.removeMouseListener (&altClickHandler);
    for (auto* control : std::initializer_list<juce::Component*>{&startStopButton, &copyButton, &muteButton,
                                                                 &peakLedButton, &settingsButton, &gainKnob})
        control->setLookAndFeel (nullptr);
}

void OrvanepelkoAudioProcessorEditor::configureOverlays()
{
    // The panel's reset and download actions route back to the editor.
    settingsPanel.onLinkReset = [this] { linkWasReset(); };
    settingsPanel.onDownload = [this] { openDownloadPage(); };
    settingsPanel.setComponentID ("settingsPanel");
    // The panel paints all of its area, so nothing beneath it (the meter's ticks) is painted while it is up.
    settingsPanel.setOpaque (true);
    settingsPanel.setBounds (getLocalBounds());
    // Added hidden; openSettings shows it.
    addChildComponent (settingsPanel);

    updateScreen.setComponentID ("updateScreen");
    updateScreen.setBounds (getLocalBounds());
    // Hidden until refreshUpdateScreen sees an update required.
    addChildComponent (updateScreen);
}

void OrvanepelkoAudioProcessorEditor::openDownloadPage()
{
    // The page comes from chooseDownloadPage given the processor's download, website and service
    // addresses, and opens in the default browser.
    juce::URL (chooseDownloadPage (processor.getDownloadUrl(), processor.getWebsiteBaseUrl(),
                                   processor.getServiceBaseUrl()))
        .launchInDefaultBrowser();
}

void OrvanepelkoAudioProcessorEditor::addChild (juce::Component& child, const juce::String& name)
{
    child.setComponentID (name);
    addAndMakeVisible (child);
}

void OrvanepelkoAudioProcessorEditor::configureLabel (juce::Label& label, const juce::String& text,
                                                      float fontHeight, juce::Colour colour,
                                                      juce::Justification justification)
{
    label.setText (text, juce::dontSendNotification);
    label.setFont (Fonts::plain (fontHeight));
    label.setColour (juce::Label::textColourId, colour);
    label.setJustificationType (justification);
}

void OrvanepelkoAudioProcessorEditor::configureChildren()
{
    settingsButton.setLookAndFeel (&settingsIconLookAndFeel);
    settingsButton.onClick = [this] { openSettings(); };
    addChild (settingsButton, "settingsButton");

    configureLabel (statusLabel, "Disconnected", 12.0f, Palette::secondaryText,
                    juce::Justification::centredLeft);
    // A minimum horizontal scale of 1 keeps the label from squeezing long status text.
    statusLabel.setMinimumHorizontalScale (1.0f);
    addChild (statusLabel, "statusLabel");

    configureLabel (listenerCountLabel, "Listeners: 0 / 8", 12.0f, Palette::secondaryText,
                    juce::Justification::centredRight);
    addChild (listenerCountLabel, "listenerCountLabel");

    startStopButton.setClickingTogglesState (true);
    startStopButton.setLookAndFeel (&startStopLookAndFeel);
    startStopButton.onClick = [this] { startStopClicked(); };
    // From here the processor can report changes through streamingStateChanged and
    // listenUrlChanged.
    processor.addListener (this);
    addChild (startStopButton, "startStopButton");

    muteButton.setClickingTogglesState (true);
    muteButton.setLookAndFeel (&muteLookAndFeel);
    // The mute state comes from the processor, so a reopened window shows it as it is.
    muteButton.setToggleState (processor.isMuted(), juce::dontSendNotification);
    muteButton.onClick = [this] { muteClicked(); };
    updateMuteText();
    addChild (muteButton, "muteButton");

    configureLinkField();
    addChild (linkField, "linkField");

    copyButton.setLookAndFeel (&copyLookAndFeel);
    copyButton.onClick = [this] { copyClicked(); };
    addChild (copyButton, "copyButton");

    configureLabel (versionLabel, versionFooter ("Orvane"), 10.0f, Palette::footerText,
                    juce::Justification::centredLeft);
    addChild (versionLabel, "versionLabel");
    configureLabel (gainCaption, "Gain", 11.0f, Palette::secondaryText, juce::Justification::centred);
    addChild (gainCaption, "gainCaption");
    configureLabel (gainValueLabel, "0.0 dB", 12.0f, Palette::secondaryText, juce::Justification::centred);
    addChild (gainValueLabel, "gainValueLabel");

    configureGainKnob();
    addChild (gainKnob, "gainKnob");

    // Starts at -60.0, PeakHold's floor and initial value.
    configureLabel (peakLabel, "-60.0", 11.0f, Palette::secondaryText, juce::Justification::centredRight);
    addChild (peakLabel, "peakLabel");
    addChild (meter, "meter");

    peakLedButton.setLookAndFeel (&peakLedLookAndFeel);
    // The LED is drawn in the panel colour until timerCallback sees clipping.
    peakLedButton.setColour (juce::TextButton::buttonColourId, Palette::panel);
    peakLedButton.setTooltip ("Clip since the last reset; click to reset");
    // Clears the processor's clip state and the held peak together, so the LED and the readout
    // both restart.
    peakLedButton.onClick = [this]
    {
        processor.resetMeters();
        peakHold.reset();
    };
    addChild (peakLedButton, "peakLedButton");
}

void OrvanepelkoAudioProcessorEditor::configureGainKnob()
{
    gainKnob.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
    gainKnob.setTextBoxStyle (juce::Slider::NoTextBox, true, 0, 0);
    // -60 to +12 dB in 0.1 dB steps.
    gainKnob.setRange (gainMinimumDb, gainMaximumDb, gainStepDb);
    // 0 dB becomes the midpoint of travel, so with the symmetric rotary angles it sits at the top
    // of the knob.
    gainKnob.setSkewFactorFromMidPoint (0.0);
    // Double-click, or a click with Alt held, returns the knob to 0 dB.
    gainKnob.setDoubleClickReturnValue (true, 0.0, juce::ModifierKeys::altModifier);
    gainKnob.setRotaryParameters (-knobHalfTravel, knobHalfTravel, true);
    gainKnob.setLookAndFeel (&gainKnobLookAndFeel);
    // Every value change, including those from the Alt-click handler, sends the gain to the
    // processor as a float.
    gainKnob.onValueChange = [this]
    { processor.setStreamingGainDb (static_cast<float> (gainKnob.getValue())); };
    // dontSendNotification keeps this initial sync from writing the value straight back to the
    // processor.
    gainKnob.setValue (processor.getStreamingGainDb(), juce::dontSendNotification);
    // The extra listener resets to 0 dB on an Alt press; FineDragSlider hands Alt presses to the
    // base slider instead of starting its own drag.
    gainKnob.addMouseListener (&altClickHandler, false);
}

void OrvanepelkoAudioProcessorEditor::configureLinkField()
{
    // Read-only but focusable with a visible caret, so the link can be selected and copied from
    // the field.
    linkField.setReadOnly (true);
    linkField.setMultiLine (false, false);
    linkField.setScrollbarsShown (false);
    linkField.setCaretVisible (true);
    linkField.setSelectAllWhenFocused (false);
    linkField.setWantsKeyboardFocus (true);
    linkField.setFont (Fonts::plain (12.0f));
    linkField.setJustification (juce::Justification::centredLeft);
    linkField.setColour (juce::TextEditor::textColourId, Palette::linkText);
    // Transparent background and outline let the rounded panel painted in paint show behind the
    // text.
    linkField.setColour (juce::TextEditor::backgroundColourId, juce::Colours::transparentBlack);
    linkField.setColour (juce::TextEditor::outlineColourId, juce::Colours::transparentBlack);
    linkField.setColour (juce::TextEditor::highlightColourId, juce::Colour (0x554ade80));
    linkField.setColour (juce::TextEditor::highlightedTextColourId, Palette::primaryText);
    linkField.setTextToShowWhenEmpty ("Press Start to generate link", Palette::inactive);
    linkField.setLookAndFeel (&menuLookAndFeel);
}

//==============================================================================
void OrvanepelkoAudioProcessorEditor::resized()
{
    // The overlays always cover the whole window.
    settingsPanel.setBounds (getLocalBounds());
    updateScreen.setBounds (getLocalBounds());
    // Layout runs top to bottom, each row carved from what remains: header, meter panel, buttons,
    // link row, footer.
    auto area = getLocalBounds().reduced (16, 3);

    auto header = area.removeFromTop (60);
    auto titleRow = header.removeFromTop (36);
    logoBounds =
        juce::Rectangle<int> (titleRow.getX(), titleRow.getY() - 2, 80, titleRow.getHeight()).toFloat();
    // Centres the 24 px gear vertically at the right end of the title row, raised 2 px like the
    // logo.
    settingsButton.setBounds (titleRow.getRight() - 24, titleRow.getY() - 2 + (titleRow.getHeight() - 24) / 2,
                              24, 24);

    // The status row is the 24 px of the header below the title row, raised 3 px.
    auto statusRow = header.translated (0, -3);
    // A 10 px dot centred in a 16 px slot; e.g. the x offset is (16 - 10) / 2 = 3.
    statusDotBounds = {statusRow.getX() + (16 - 10) / 2, statusRow.getY() + (statusRow.getHeight() - 10) / 2,
                       10, 10};
    // The dot slot and a 4 px gap are skipped; the status label takes half the rest and the
    // listener count the other half.
    statusRow.removeFromLeft (16 + 4);
    statusLabel.setBounds (statusRow.removeFromLeft (statusRow.getWidth() / 2));
    listenerCountLabel.setBounds (statusRow);

    area.removeFromTop (8);
    panelBounds = area.removeFromTop (100);
    auto inner = panelBounds.reduced (12, 8);

    auto gainColumn = inner.removeFromLeft (72);
    // Its right edge is where paint draws the divider line.
    dividerX = gainColumn.getRight();
    gainCaption.setBounds (gainColumn.removeFromTop (14));
    gainValueLabel.setBounds (gainColumn.removeFromBottom (18));
    gainKnob.setBounds (gainColumn.withSizeKeepingCentre (44, 44));

    // One pixel is left for that divider.
    inner.removeFromLeft (1);
    const auto peakColumn = inner.removeFromRight (44);
    // A 40x14 label centred vertically in the 44 px peak column, starting at its x + 2 - 5 = x -
    // 3.
    peakLabel.setBounds (peakColumn.getX() + (44 - 40) / 2 - 5,
                         peakColumn.getY() + (peakColumn.getHeight() - 14) / 2, 40, 14);
    // The clip indicator sits over the peak readout it belongs to.
    peakLedButton.setBounds (peakLabel.getBounds().getCentreX() - 4, peakLabel.getY() - 16, 8, 8);
    // 20 px for the L and R captions paint draws; the meter takes the rest.
    channelCaptionBounds = inner.removeFromLeft (20);
    meter.setBounds (inner);

    area.removeFromTop (8);
    auto buttonBlock = area.removeFromTop (74);
    startStopButton.setBounds (buttonBlock.removeFromTop (36));
    buttonBlock.removeFromTop (6);
    muteButton.setBounds (buttonBlock.removeFromTop (36));

    area.removeFromTop (6);
    auto linkRow = area.removeFromTop (26);
    // Leaves 70 px at the right: a 6 px gap and the 64 px Copy button.
    linkBackgroundBounds = linkRow.removeFromLeft (area.getWidth() - 70);
    linkField.setBounds (linkBackgroundBounds);
    linkRow.removeFromLeft (6);
    copyButton.setBounds (linkRow.removeFromLeft (64));

    area.removeFromTop (6);
    versionLabel.setBounds (area.removeFromTop (16));
}

//==============================================================================
void OrvanepelkoAudioProcessorEditor::paint (juce::Graphics& g)
{
    const auto width = static_cast<float> (getWidth());
    g.setGradientFill (juce::ColourGradient::vertical (Palette::windowTop, 0.0f, Palette::windowBottom,
                                                       static_cast<float> (getHeight())));
    // The gradient fills the window in every case; the rest is painted only while the main
    // controls are shown.
    g.fillAll();

    if (! mainControlsVisible)
        return;

    g.setColour (Palette::headerBand);
    // The 36 px title band and the 24 px status band below it, with a separator at y = 60.
    g.fillRect (0.0f, 0.0f, width, 36.0f);
    g.setColour (Palette::windowTop);
    g.fillRect (0.0f, 36.0f, width, 24.0f);
    g.setColour (Palette::separator);
    g.drawHorizontalLine (60, 0.0f, width);

    paintHeader (g);

    g.setColour (Palette::panel);
    g.fillRoundedRectangle (panelBounds.toFloat(), 8.0f);

    g.setColour (Palette::outline);
    const auto dividerLineX = static_cast<float> (dividerX) + 0.5f;
    // The divider spans the panel height minus 8 px at each end, offset half a pixel to land on a
    // pixel centre.
    g.drawLine (dividerLineX, static_cast<float> (panelBounds.getY() + 8), dividerLineX,
                static_cast<float> (panelBounds.getBottom() - 8), 1.0f);

    if (! channelCaptionBounds.isEmpty())
    {
        auto captions = channelCaptionBounds;
        g.setColour (Palette::secondaryText);
        g.setFont (Fonts::plain (10.0f));
        // L takes the top half of the caption strip and R the rest; e.g. an 84 px strip gives 42
        // and 42.
        g.drawText ("L", captions.removeFromTop (std::min (captions.getHeight(), captions.getHeight() / 2)),
                    juce::Justification::centred);
        g.drawText ("R", captions, juce::Justification::centred);
    }

    // Skipped until resized has given the link row a size.
    if (! linkBackgroundBounds.isEmpty())
    {
        g.setColour (Palette::panel);
        g.fillRoundedRectangle (linkBackgroundBounds.toFloat(), 6.0f);
    }

    // The dot uses the colour last chosen by showStreamingState or the timer refreshes.
    g.setColour (statusDotColour);
    g.fillEllipse (statusDotBounds.toFloat().withSizeKeepingCentre (10.0f, 10.0f));
}

void OrvanepelkoAudioProcessorEditor::paintHeader (juce::Graphics& g)
{
    // Without a parsed logo or laid-out bounds, neither the logo nor the word beside it is drawn.
    if (logoDrawable == nullptr || logoBounds.isEmpty())
        return;

    logoDrawable->drawWithin (g, logoBounds, juce::RectanglePlacement::centred, 1.0f);

    const auto wordX = logoBounds.getX() + logoBounds.getWidth() + 6.0f;
    // The word gets the width left after the logo and 54 px kept clear at the right, never
    // negative.
    const auto wordWidth = std::max (0.0f, static_cast<float> (getWidth()) - (logoBounds.getRight() + 54.0f));
    g.setColour (Palette::primaryText);
    g.setFont (Fonts::bold (13.0f).withExtraKerningFactor (0.05f));
    g.drawText (
        "PELKO",
        juce::Rectangle<float> (wordX, logoBounds.getY(), wordWidth, logoBounds.getHeight()).toNearestInt(),
        juce::Justification::centredLeft, true);
}

//==============================================================================
void OrvanepelkoAudioProcessorEditor::openSettings()
{
    // The panel reloads its values from the processor each time it opens, then is raised above the
    // other children.
    settingsPanel.refreshFromProcessor();
    settingsPanel.setVisible (true);
    settingsPanel.toFront (true);
}

void OrvanepelkoAudioProcessorEditor::linkWasReset()
{
    settingsPanel.setVisible (false);
    setMainControlsVisible (true);
    statusLabel.setText ("Link reset. Start Streaming to continue.", juce::dontSendNotification);
    statusLabel.setColour (juce::Label::textColourId, Palette::primaryText);
    // A pending error flash is cancelled so it cannot turn this message red.
    errorFlashTicks = 0;
    // For the next 60 ticks showStreamingState leaves the status text alone and
    // refreshLinkResetHold keeps it white.
    linkResetHoldTicks = linkResetHoldLength;
    repaint();
}

void OrvanepelkoAudioProcessorEditor::startStopClicked()
{
    // The toggle has already flipped when onClick runs, so on means the user asked to start.
    if (startStopButton.getToggleState())
        processor.startStreaming();
    else
        processor.stopStreaming (3, true);

    // The state is read back at once: on 0 or 3 the button returns to off, so it offers Start
    // again.
    const int state = processor.getStreamingState();
    if (state == 0 || state == 3)
        startStopButton.setToggleState (false, juce::dontSendNotification);
    updateStartStopText();
    showStreamingState (state);
}

void OrvanepelkoAudioProcessorEditor::muteClicked()
{
    // The processor's toggle result, not the button's own flip, decides the shown state.
    const bool nowMuted = processor.toggleMuted();
    muteButton.setToggleState (nowMuted, juce::dontSendNotification);
    updateMuteText();
}

void OrvanepelkoAudioProcessorEditor::copyClicked()
{
    juce::SystemClipboard::copyTextToClipboard (linkField.getText());
    copyButton.setButtonText ("Copied!");
    // After 2 s the label returns to Copy; the callback checks the captured self pointer for null
    // before touching the button.
    juce::Timer::callAfterDelay (2000,
                                 [editor = self]
                                 {
                                     if (editor != nullptr)
                                         editor->copyButton.setButtonText ("Copy");
                                 });
}

void OrvanepelkoAudioProcessorEditor::updateStartStopText()
{
    startStopButton.setButtonText (startStopButton.getToggleState() ? "Stop Streaming" : "Start Streaming");
}

void OrvanepelkoAudioProcessorEditor::updateMuteText()
{
    muteButton.setButtonText (muteButton.getToggleState() ? "Muted" : "Mute");
    muteButton.repaint();
}

void OrvanepelkoAudioProcessorEditor::showLink (const juce::String& url)
{
    linkField.setText (url, false);
    // An empty link dims and disables Copy, leaving the field's placeholder text visible.
    copyButton.setAlpha (url.isNotEmpty() ? 1.0f : 0.4f);
    copyButton.setEnabled (url.isNotEmpty());
}

void OrvanepelkoAudioProcessorEditor::setMainControlsVisible (bool visible)
{
    mainControlsVisible = visible;
    for (auto* child : std::initializer_list<juce::Component*>{
             &settingsButton, &statusLabel, &listenerCountLabel, &startStopButton, &muteButton, &linkField,
             &copyButton, &versionLabel, &gainCaption, &peakLabel, &meter, &peakLedButton, &gainKnob})
        child->setVisible (visible);
    // The settings panel is closed whenever the main controls are switched either way.
    settingsPanel.setVisible (false);
    resized();
    repaint();
}

void OrvanepelkoAudioProcessorEditor::GainSliderAltClickHandler::mouseDown (const juce::MouseEvent& e)
{
    // Only Alt presses on the knob itself reset it; sendNotificationSync makes onValueChange pass
    // 0 dB to the processor at once.
    if (e.eventComponent == &slider && e.mods.isAltDown())
        slider.setValue (0.0, juce::sendNotificationSync);
}

//==============================================================================
void OrvanepelkoAudioProcessorEditor::streamingStateChanged (int state)
{
    // The update is posted to the message thread with callAsync and checks the captured self
    // pointer for null there, in case the window closed first.
    juce::MessageManager::callAsync (
        [editor = self, state]
        {
            if (editor == nullptr)
                return;
            // As in startStopClicked, states 0 and 3 return the button to off.
            if (state == 0 || state == 3)
            {
                editor->startStopButton.setToggleState (false, juce::dontSendNotification);
                editor->updateStartStopText();
            }
            editor->showStreamingState (state);
        });
}

void OrvanepelkoAudioProcessorEditor::listenUrlChanged (const juce::String& url)
{
    // The URL is captured by copy, so it stays valid when the call runs later.
    juce::MessageManager::callAsync (
        [editor = self, url]
        {
            if (editor != nullptr)
                editor->showLink (url);
        });
}

void OrvanepelkoAudioProcessorEditor::showStreamingState (int state)
{
    // While a link-reset message is held, the status text and colour stay as they are, but the dot
    // colour still follows the state.
    const bool held = linkResetHoldTicks > 0;
    auto setStatus = [this, held] (const juce::String& text, juce::Colour colour)
    {
        if (held)
            return;
        statusLabel.setText (text, juce::dontSendNotification);
        statusLabel.setColour (juce::Label::textColourId, colour);
    };

    // When not empty, the processor's status text replaces the default text for the waiting and
    // error states.
    const auto statusText = processor.getStatusText();
    switch (state)
    {
    case 0:
        setStatus ("Disconnected", Palette::secondaryText);
        errorFlashTicks = 0;
        statusDotColour = Palette::secondaryText;
        break;
    case 1:
        setStatus (statusText.isNotEmpty() ? statusText : "Waiting for listeners", Palette::warningYellow);
        errorFlashTicks = 0;
        statusDotColour = Palette::warningYellow;
        break;
    case 2:
        setStatus ("Live", Palette::primaryText);
        errorFlashTicks = 0;
        statusDotColour = Palette::accentGreen;
        break;
    case 3:
        // The error text starts white; refreshErrorFlash turns it red after 9 ticks, unless the
        // link-reset hold was active.
        setStatus (statusText.isNotEmpty() ? statusText : "Error", Palette::primaryText);
        if (! held)
            errorFlashTicks = errorFlashLength;
        statusDotColour = Palette::statusRed;
        break;
    default:
        // Unknown states change nothing and skip the repaint.
        return;
    }
    repaintStatusDot();
}

void OrvanepelkoAudioProcessorEditor::repaintStatusDot()
{
    // Only the dot and a 4 px margin around it are repainted, not the whole window.
    repaint (statusDotBounds.expanded (4));
}

//==============================================================================
void OrvanepelkoAudioProcessorEditor::timerCallback()
{
    // While the update screen covers the window only the screen itself is kept current, so that it goes
    // again once the service no longer requires the update.
    if (! mainControlsVisible)
    {
        // refreshUpdateScreen may show the main controls again, and then the full tick runs below.
        refreshUpdateScreen();
        if (! mainControlsVisible)
            return;
    }

    // Runs first because refreshPeakReadout steps the peak hold with the smoothed levels it
    // produces.
    refreshMeter();
    refreshListenerLine();
    refreshIdleStop();
    refreshLiveDetails();
    // refreshBlink advances tickCount, which refreshPeakReadout then uses to step every third
    // tick.
    refreshBlink();
    refreshGainReadout();
    refreshPeakReadout();
    // The LED's colour follows hasClipped on each tick.
    peakLedButton.setColour (juce::TextButton::buttonColourId,
                             processor.hasClipped() ? Palette::alertRed : Palette::panel);
    refreshErrorFlash();
    refreshLinkResetHold();
    refreshOfflineRender();
    refreshUpdateScreen();
    refreshFooter();
}

void OrvanepelkoAudioProcessorEditor::refreshMeter()
{
    // Each channel falls by the factor per tick but rises at once to a higher processor peak; e.g.
    // 0.8 smoothed with a 0.5 peak gives max(0.68, 0.5) = 0.68.
    smoothedLeft = std::max (smoothedLeft * meterFallFactor, processor.getPeakLeft());
    smoothedRight = std::max (smoothedRight * meterFallFactor, processor.getPeakRight());
    meter.setLevels (smoothedLeft, smoothedRight);
    meter.repaint();
}

void OrvanepelkoAudioProcessorEditor::refreshListenerLine()
{
    const auto& signalling = processor.getSignalingClient();
    // Connected peers come from the processor; the polled, answered and not-listening counts come
    // from its signalling client.
    const auto line = describeListeners (processor.getConnectedListenerCount(), signalling.getListenerCount(),
                                         signalling.getAnsweredCount(), signalling.getNotListeningCount());
    listenerCountLabel.setText (line.text, juce::dontSendNotification);
    listenerCountLabel.setColour (juce::Label::textColourId,
                                  line.highlighted ? Palette::warningYellow : Palette::secondaryText);
}

void OrvanepelkoAudioProcessorEditor::refreshIdleStop()
{
    // The status line changes here only when the processor reports an idle stop.
    if (! processor.takeStoppedAfterIdle())
        return;
    statusLabel.setText ("Stopped after 2h idle - press Start", juce::dontSendNotification);
    statusLabel.setColour (juce::Label::textColourId, Palette::warningYellow);
    statusDotColour = Palette::warningYellow;
    repaint();
}

void OrvanepelkoAudioProcessorEditor::refreshLiveDetails()
{
    // Only while live (state 2) is the status line rewritten each tick.
    if (processor.getStreamingState() != 2)
        return;

    const bool noConnection = processor.isConnectionLost();
    const bool standby = processor.isInStandby();
    juce::String text = "Live";
    // A lost connection outranks standby; both turn the dot yellow, but only a lost connection
    // turns the text yellow.
    if (noConnection)
        text = "No connection to Orvane";
    else if (standby)
        text = "Standby - no audio for 30 min";
    statusLabel.setText (text, juce::dontSendNotification);
    statusLabel.setColour (juce::Label::textColourId,
                           noConnection ? Palette::warningYellow : Palette::secondaryText);
    statusDotColour = noConnection || standby ? Palette::warningYellow : Palette::accentGreen;
    repaintStatusDot();
}

void OrvanepelkoAudioProcessorEditor::refreshBlink()
{
    // tickCount rises on every tick; the phase flips at multiples of 18, e.g. ticks 18, 36 and 54.
    if (++tickCount % muteBlinkTicks != 0)
        return;
    muteBlink = ! muteBlink;
    muteButton.repaint();
}

void OrvanepelkoAudioProcessorEditor::refreshGainReadout()
{
    // e.g. -3 reads "-3.0 dB" and -59.5 reads "-inf dB".
    gainValueLabel.setText (formatGainReadout (static_cast<float> (gainKnob.getValue())),
                            juce::dontSendNotification);
    gainValueLabel.setVisible (true);
}

void OrvanepelkoAudioProcessorEditor::refreshPeakReadout()
{
    // e.g. ticks 3, 6 and 9 step the hold; other ticks leave the readout unchanged.
    if (tickCount % peakStepTicks != 0)
        return;

    peakHold.step (smoothedLeft, smoothedRight);
    const auto held = peakHold.heldDb();
    peakLabel.setText (juce::String (held, 1), juce::dontSendNotification);
    auto colour = Palette::secondaryText;
    // Red on a meter clip or a held peak at or above -0.1 dB, yellow from -6 dB up, grey below;
    // e.g. -4.5 shows yellow.
    if (meter.isClipLeft() || meter.isClipRight() || held >= -0.1f)
        colour = Palette::alertRed;
    else if (held >= -6.0f)
        colour = Palette::warningYellow;
    peakLabel.setColour (juce::Label::textColourId, colour);
}

void OrvanepelkoAudioProcessorEditor::refreshErrorFlash()
{
    if (errorFlashTicks <= 0)
        return;
    // On the tick the countdown reaches zero, the text turns red only if the state is still error.
    if (--errorFlashTicks == 0 && processor.getStreamingState() == 3)
        statusLabel.setColour (juce::Label::textColourId, Palette::statusRed);
}

void OrvanepelkoAudioProcessorEditor::refreshLinkResetHold()
{
    if (linkResetHoldTicks <= 0)
        return;
    --linkResetHoldTicks;
    // Set again on each tick, so the message stays white while held.
    statusLabel.setColour (juce::Label::textColourId, Palette::primaryText);
}

void OrvanepelkoAudioProcessorEditor::refreshOfflineRender()
{
    const bool offline = processor.isOfflineRenderDetected();
    // Logs only on changes between offline and realtime, not on every tick.
    if (offline == lastOfflineRender)
        return;
    lastOfflineRender = offline;
    if (offline)
        logMessage (juce::String::fromUTF8 ("Offline render detected \xe2\x80\x94 streaming paused (~") +
                    juce::String (processor.getRenderSpeedX10() / 10.0, 1) + "x realtime)");
    else
        logMessage (juce::String::fromUTF8 ("Realtime resumed \xe2\x80\x94 streaming active"));
}

void OrvanepelkoAudioProcessorEditor::refreshUpdateScreen()
{
    const bool required = processor.isUpdateRequired();
    // Acts only when the requirement changes; lastUpdateRequired keeps the last value seen.
    if (required == lastUpdateRequired)
        return;
    lastUpdateRequired = required;

    if (! required)
    {
        updateScreen.setVisible (false);
        setMainControlsVisible (true);
        return;
    }
    updateScreen.setMessage (processor.getUpdateMessage());
    updateScreen.setRequiredVersion (processor.getLatestVersion());
    // The main controls are hidden before the screen is sized and raised above them.
    setMainControlsVisible (false);
    updateScreen.setBounds (getLocalBounds());
    updateScreen.setVisible (true);
    updateScreen.toFront (true);
}

void OrvanepelkoAudioProcessorEditor::refreshFooter()
{
    // Start is offered again once the service no longer requires the update.
    startStopButton.setEnabled (! processor.isUpdateRequired());
    // An update required outranks an update available; with neither, the footer shows its plain
    // suffix.
    if (processor.isUpdateRequired())
    {
        versionLabel.setText (versionFooter ("Update required"), juce::dontSendNotification);
        versionLabel.setColour (juce::Label::textColourId, Palette::alertRed);
    }
    else if (processor.isVersionInfoReceived())
    {
        versionLabel.setText (versionFooter ("Update available"), juce::dontSendNotification);
        versionLabel.setColour (juce::Label::textColourId, Palette::warningYellow);
    }
    else
    {
        versionLabel.setText (versionFooter ("Orvane"), juce::dontSendNotification);
        versionLabel.setColour (juce::Label::textColourId, Palette::footerText);
    }
}
