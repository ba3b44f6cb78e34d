/*
 * Builds the settings panel, which has two tabs. The first holds streaming quality, buffer,
 * connection beep, link reset and help; the second holds version, update status, download and a
 * diagnostic report. Controls are read from the processor on construction and in
 * refreshFromProcessor, and each user choice is written straight back through the processor's
 * setters. Switching tabs only changes visibility, because resized lays out both tabs every time.
 * The link-reset and beep-warning overlays are created on first use. The diagnostic report goes
 * out on a worker thread and returns its result to the message thread via callAsync, and the
 * destructor joins that thread.
 */
#include "ui/SettingsPanel.h"

#include "core/Log.h"
#include "core/PluginProcessor.h"
#include "ui/DiagnosticReport.h"
#include "ui/Logo.h"
#include "ui/Palette.h"

#include <ctime>
#include <system_error>

namespace
{
// Bitrates written by the three quality buttons; showSelectedQuality maps any stored rate onto one
// of them by range.
constexpr int goodBitrate = 128000;
constexpr int highBitrate = 256000;
constexpr int masterBitrate = 320000;

struct BufferPreset
{
    int id;
    const char* text;
    int ms;
};

// Each item also stands for the stored values above the previous item's milliseconds, up to its own.
constexpr BufferPreset bufferPresets[] = {
    {1, "Auto (recommended)", 0},   {2, "Studio (~60 ms)", 60},      {3, "Low (~100 ms)", 100},
    {4, "Medium (~200 ms)", 200},   {5, "High (~350 ms)", 350},      {6, "Very High (~500 ms)", 500},
    {7, "Extended (~750 ms)", 750}, {8, "Maximum (~1000 ms)", 1000},
};

// Returns the first preset whose ms is at or above the stored value: 0 or less gives Auto (id 1),
// 60 gives Studio, 120 gives Medium (id 4), and anything above 1000 falls through to Maximum.
int bufferIdFor (int ms)
{
    for (const auto& preset : bufferPresets)
        if (ms <= preset.ms)
            return preset.id;
    return bufferPresets[std::size (bufferPresets) - 1].id;
}

// Reverse lookup by id. An unknown id gives 0, which is the value Auto stores.
int bufferMsFor (int id)
{
    for (const auto& preset : bufferPresets)
        if (preset.id == id)
            return preset.ms;
    return 0;
}

// Separate radio group ids keep the quality buttons and the beep buttons exclusive only within
// their own set.
constexpr int qualityRadioGroup = 1;
constexpr int beepRadioGroup = 2;

// Built once when the program starts; refreshFromProcessor restores this text.
const juce::String runningVersionText = juce::String ("You are running v") + ORVANE_VERSION;

/** Bounds of count buttons side by side in a row, with gaps between them. */
void placeSideBySide (juce::Rectangle<int> row, int gap, std::initializer_list<juce::Component*> buttons)
{
    const int count = static_cast<int> (buttons.size());
    // Leftover pixels of the division go unused on the right. For example, three buttons in a 460
    // px row with a 6 px gap are each (460 − 12) / 3 = 149 px wide.
    const int width = (row.getWidth() - gap * (count - 1)) / count;
    int x = row.getX();
    for (auto* button : buttons)
    {
        button->setBounds (x, row.getY(), width, row.getHeight());
        x += width + gap;
    }
}
} // namespace

// Delegates to the full constructor with default Options.
SettingsPanel::SettingsPanel (OrvanepelkoAudioProcessor& processorToUse, std::function<void()> onCloseToUse)
    : SettingsPanel (processorToUse, std::move (onCloseToUse), Options{})
{
}

SettingsPanel::SettingsPanel (OrvanepelkoAudioProcessor& processorToUse, std::function<void()> onCloseToUse,
                              Options optionsToUse)
    : onClose (std::move (onCloseToUse)), processor (processorToUse), options (std::move (optionsToUse))
{
    // Controls must exist before their look-and-feels are attached. Tab visibility comes last so
    // the updates tab starts hidden.
    addControls();
    attachLookAndFeels();
    logo = createLogoDrawable();
    applyTabVisibility();
}

SettingsPanel::~SettingsPanel()
{
    // A std::thread that is still joinable when destroyed calls std::terminate, so any finished or
    // running report worker is joined first.
    if (diagnosticWorker.joinable())
        diagnosticWorker.join();
    // Detaches every child's look-and-feel so that no child refers to a look-and-feel member after
    // that member is destroyed.
    for (auto* child : getChildren())
        child->setLookAndFeel (nullptr);
}

//==============================================================================
void SettingsPanel::addControls()
{
    addTabButtons();
    addSettingsControls();
    addUpdatesControls();
    // The close button is added last, so it sits in front of the tab buttons.
    addCloseButton();
}

void SettingsPanel::addTabButtons()
{
    settingsTabButton.setComponentID ("settingsTabButton");
    updatesTabButton.setComponentID ("updatesTabButton");
    // selectTab ignores a click on the tab that is already current.
    settingsTabButton.onClick = [this] { selectTab (Tab::settings); };
    updatesTabButton.onClick = [this] { selectTab (Tab::updates); };
    addAndMakeVisible (settingsTabButton);
    addAndMakeVisible (updatesTabButton);
}

void SettingsPanel::addSettingsControls()
{
    // Shared setup for the small caption labels of the settings tab.
    const auto caption = [this] (juce::Label& label, const char* id, const char* text)
    {
        label.setComponentID (id);
        label.setText (text, juce::dontSendNotification);
        styleLabel (label, 10.0f, Palette::linkText, juce::Justification::centredLeft);
        addAndMakeVisible (label);
    };
    // Clicking toggles the state and the radio id groups the button, so one click turns it on and
    // turns the others in its group off.
    const auto toggle = [this] (juce::TextButton& button, const char* id, int radioGroup)
    {
        button.setComponentID (id);
        button.setClickingTogglesState (true);
        button.setRadioGroupId (radioGroup);
        addAndMakeVisible (button);
    };

    caption (qualityCaption, "qualityCaption", "STREAMING QUALITY");
    toggle (qualityGoodButton, "qualityGoodButton", qualityRadioGroup);
    toggle (qualityHighButton, "qualityHighButton", qualityRadioGroup);
    toggle (qualityMasterButton, "qualityMasterButton", qualityRadioGroup);
    // A radio group turns the previous button off with a click message of its own; only the button that
    // ends up on was clicked by the user.
    const auto onUserClick = [] (juce::Button& button, std::function<void()> action)
    {
        // The button is captured by reference; it is a member and lives as long as the panel that
        // owns this callback.
        button.onClick = [&button, action = std::move (action)]
        {
            if (button.getToggleState())
                action();
        };
    };
    onUserClick (qualityGoodButton, [this] { chooseQuality (qualityGoodButton, goodBitrate); });
    onUserClick (qualityHighButton, [this] { chooseQuality (qualityHighButton, highBitrate); });
    onUserClick (qualityMasterButton, [this] { chooseQuality (qualityMasterButton, masterBitrate); });
    // Shows the stored bitrate without notification, so no onClick runs and nothing is written
    // back.
    showSelectedQuality (processor.getEncoderBitrate());

    caption (bufferCaption, "bufferCaption", "BUFFER");
    bufferBox.setComponentID ("bufferBox");
    bufferBox.setColour (juce::ComboBox::backgroundColourId, Palette::panel);
    bufferBox.setColour (juce::ComboBox::textColourId, Palette::primaryText);
    bufferBox.setColour (juce::ComboBox::outlineColourId, Palette::outline);
    // Starts from an empty box before the preset items are added.
    bufferBox.clear (juce::dontSendNotification);
    // A box only reports a change of item, but a stored 120 ms shows as "Medium (~200 ms)", and choosing
    // that item must still set its 200 ms: each item's own action applies it even when it is already shown.
    for (const auto& preset : bufferPresets)
    {
        juce::PopupMenu::Item item (preset.text);
        item.itemID = preset.id;
        // The action holds a SafePointer, so an action that runs after the panel is gone does
        // nothing.
        item.action = [panel = SafePointer<SettingsPanel> (this), ms = preset.ms]
        {
            if (panel != nullptr)
                panel->chooseBuffer (ms);
        };
        bufferBox.getRootMenu()->addItem (std::move (item));
    }
    // Selecting without notification keeps the initial display from writing the value back to the
    // processor.
    bufferBox.setSelectedId (bufferIdFor (processor.getJitterBufferMs()), juce::dontSendNotification);
    // This is the change path; chooseBuffer drops the repeat when the item's action has already
    // applied the same value.
    bufferBox.onChange = [this] { chooseBuffer (bufferMsFor (bufferBox.getSelectedId())); };
    addAndMakeVisible (bufferBox);

    caption (beepCaption, "beepCaption", "CONNECTION BEEP");
    toggle (beepOnButton, "beepOnButton", beepRadioGroup);
    toggle (beepOffButton, "beepOffButton", beepRadioGroup);
    // Both buttons come from one stored flag, so exactly one of them starts on.
    beepOnButton.setToggleState (processor.isReconnectBeepEnabled(), juce::dontSendNotification);
    beepOffButton.setToggleState (! processor.isReconnectBeepEnabled(), juce::dontSendNotification);
    onUserClick (beepOnButton, [this] { chooseBeep (true); });
    onUserClick (beepOffButton, [this] { chooseBeep (false); });

    resetLinkButton.setComponentID ("resetLinkButton");
    resetLinkButton.setColour (juce::TextButton::buttonColourId, juce::Colours::transparentBlack);
    resetLinkButton.setColour (juce::TextButton::textColourOffId, Palette::secondaryText);
    resetLinkButton.onClick = [this] { showResetConfirmation(); };
    addAndMakeVisible (resetLinkButton);

    helpLinkButton.setComponentID ("helpLinkButton");
    const auto supportPage = getSupportPageUrl();
    // Shows the support address with its scheme and "://" removed.
    helpLinkButton.setButtonText ("Need help? Visit " +
                                  supportPage.fromFirstOccurrenceOf ("://", false, false));
    // The URL is captured by value here, so a later change of the website base URL does not reach
    // this button.
    helpLinkButton.onClick = [supportPage] { juce::URL (supportPage).launchInDefaultBrowser(); };
    addAndMakeVisible (helpLinkButton);
}

void SettingsPanel::addUpdatesControls()
{
    versionLabel.setComponentID ("versionLabel");
    versionLabel.setText (runningVersionText, juce::dontSendNotification);
    styleLabel (versionLabel, 12.0f, Palette::secondaryText, juce::Justification::centred);
    addAndMakeVisible (versionLabel);

    updateStatusLabel.setComponentID ("updateStatusLabel");
    // Placeholder text until showUpdateStatus replaces it in refreshFromProcessor.
    updateStatusLabel.setText ("Checking for updates...", juce::dontSendNotification);
    styleLabel (updateStatusLabel, 12.0f, Palette::footerText, juce::Justification::centred);
    addAndMakeVisible (updateStatusLabel);

    downloadButton.setComponentID ("downloadButton");
    downloadButton.setColour (juce::TextButton::buttonColourId, Palette::accentGreen);
    downloadButton.setColour (juce::TextButton::textColourOffId, Palette::downloadText);
    downloadButton.onClick = [this]
    {
        // The owner may leave onDownload unset; a click then does nothing.
        if (onDownload)
            onDownload();
    };
    // Added hidden; applyTabVisibility shows it only on the updates tab, and only once version
    // info has been received.
    addChildComponent (downloadButton);

    diagnosticHintLabel.setComponentID ("diagnosticHintLabel");
    diagnosticHintLabel.setText ("Having issues? Send us a diagnostic report and we'll help.",
                                 juce::dontSendNotification);
    styleLabel (diagnosticHintLabel, 11.0f, Palette::footerText, juce::Justification::centredLeft);
    addAndMakeVisible (diagnosticHintLabel);

    diagnosticButton.setComponentID ("diagnosticButton");
    diagnosticButton.onClick = [this] { sendDiagnosticReport(); };
    addAndMakeVisible (diagnosticButton);

    diagnosticResultLabel.setComponentID ("diagnosticResultLabel");
    styleLabel (diagnosticResultLabel, 10.0f, Palette::secondaryText, juce::Justification::centred);
    addAndMakeVisible (diagnosticResultLabel);
}

void SettingsPanel::addCloseButton()
{
    closeButton.setComponentID ("closeButton");
    closeButton.onClick = [this]
    {
        if (onClose)
            onClose();
    };
    addAndMakeVisible (closeButton);
}

void SettingsPanel::attachLookAndFeels()
{
    // All five toggle buttons share one look-and-feel.
    for (auto* button :
         {&qualityGoodButton, &qualityHighButton, &qualityMasterButton, &beepOnButton, &beepOffButton})
        button->setLookAndFeel (&qualityLookAndFeel);
    settingsTabButton.setLookAndFeel (&tabBarLookAndFeel);
    updatesTabButton.setLookAndFeel (&tabBarLookAndFeel);
    resetLinkButton.setLookAndFeel (&resetLinkLookAndFeel);
    helpLinkButton.setLookAndFeel (&helpLinkLookAndFeel);
    diagnosticButton.setLookAndFeel (&diagnosticLookAndFeel);
    closeButton.setLookAndFeel (&closeLookAndFeel);
}

void SettingsPanel::styleLabel (juce::Label& label, float fontHeight, juce::Colour colour,
                                juce::Justification justification)
{
    label.setFont (Fonts::plain (fontHeight));
    label.setColour (juce::Label::textColourId, colour);
    label.setJustificationType (justification);
}

juce::String SettingsPanel::getSupportPageUrl() const
{
    // The support page address is derived from the processor's website base URL.
    return processor.getWebsiteBaseUrl() + "/pelko/support";
}

//==============================================================================
bool SettingsPanel::isCurrentTabButton (const juce::Button& button) const noexcept
{
    // Tells which tab button is current, so a caller can draw the selected tab differently.
    return &button == (currentTab == Tab::settings ? &settingsTabButton : &updatesTabButton);
}

void SettingsPanel::selectTab (Tab tab)
{
    if (tab == currentTab)
        return;
    // Changes only visibility and repaints; the layout for both tabs is already in place.
    currentTab = tab;
    applyTabVisibility();
    repaint();
}

juce::Array<juce::Component*> SettingsPanel::settingsControls()
{
    return {&qualityCaption, &qualityGoodButton, &qualityHighButton, &qualityMasterButton,
            &bufferCaption,  &bufferBox,         &beepCaption,       &beepOnButton,
            &beepOffButton,  &resetLinkButton,   &helpLinkButton};
}

juce::Array<juce::Component*> SettingsPanel::diagnosticControls()
{
    return {&diagnosticHintLabel, &diagnosticButton, &diagnosticResultLabel};
}

// The controls of both tabs are always children of the panel, and this switch only hides one set
// and shows the other.
void SettingsPanel::applyTabVisibility()
{
    const bool settings = currentTab == Tab::settings;
    for (auto* control : settingsControls())
        control->setVisible (settings);
    for (auto* control : diagnosticControls())
        control->setVisible (! settings);
    versionLabel.setVisible (! settings);
    updateStatusLabel.setVisible (! settings);
    // The download button also needs version info from the processor, so it can stay hidden on the
    // updates tab.
    downloadButton.setVisible (! settings && processor.isVersionInfoReceived());
}

//==============================================================================
void SettingsPanel::refreshFromProcessor()
{
    // Re-reads every stored setting without notifications, so refreshing never writes a value back
    // to the processor.
    showSelectedQuality (processor.getEncoderBitrate());
    bufferBox.setSelectedId (bufferIdFor (processor.getJitterBufferMs()), juce::dontSendNotification);
    beepOnButton.setToggleState (processor.isReconnectBeepEnabled(), juce::dontSendNotification);
    beepOffButton.setToggleState (! processor.isReconnectBeepEnabled(), juce::dontSendNotification);
    // Resets the version text and its colour as well.
    versionLabel.setText (runningVersionText, juce::dontSendNotification);
    versionLabel.setColour (juce::Label::textColourId, Palette::secondaryText);
    showUpdateStatus();
    applyTabVisibility();
}

void SettingsPanel::showSelectedQuality (int bitrate)
{
    // Maps a stored rate by range: 128000 or less selects Good, 192000 selects High, and 320000 or
    // more selects Master.
    auto& selected = bitrate <= goodBitrate    ? qualityGoodButton
                     : bitrate < masterBitrate ? qualityHighButton
                                               : qualityMasterButton;
    selected.setToggleState (true, juce::dontSendNotification);
}

void SettingsPanel::chooseQuality (juce::Button& clicked, int bitrate)
{
    // Sets all three buttons explicitly, so only the clicked one stays on.
    for (auto* button : {&qualityGoodButton, &qualityHighButton, &qualityMasterButton})
        button->setToggleState (button == &clicked, juce::dontSendNotification);
    processor.setEncoderBitrate (bitrate);
}

void SettingsPanel::chooseBuffer (int ms)
{
    // A menu choice arrives both as the item's action and as the box's change; one report is enough.
    if (processor.getJitterBufferMs() != ms)
        processor.setJitterBufferMs (ms);
}

void SettingsPanel::chooseBeep (bool enabled)
{
    // Writes the choice first, then turns the other button off. The warning overlay appears only
    // when the beep is enabled.
    processor.setReconnectBeepEnabled (enabled);
    (enabled ? beepOffButton : beepOnButton).setToggleState (false, juce::dontSendNotification);
    if (enabled)
        showBeepWarning();
}

void SettingsPanel::showUpdateStatus()
{
    const auto message = processor.getUpdateMessage();
    // A required update takes priority over an available one. An empty service message falls back
    // to fixed text, and the colours are red, yellow or footer grey in that order.
    if (processor.isUpdateRequired())
    {
        updateStatusLabel.setText (message.isNotEmpty() ? message
                                                        : "A required update is available. Please update to "
                                                          "continue.",
                                   juce::dontSendNotification);
        updateStatusLabel.setColour (juce::Label::textColourId, Palette::alertRed);
    }
    else if (processor.isVersionInfoReceived())
    {
        updateStatusLabel.setText (message.isNotEmpty() ? message : "A new version is available.",
                                   juce::dontSendNotification);
        updateStatusLabel.setColour (juce::Label::textColourId, Palette::warningYellow);
    }
    else
    {
        updateStatusLabel.setText ("You are up to date.", juce::dontSendNotification);
        updateStatusLabel.setColour (juce::Label::textColourId, Palette::footerText);
    }
}

//==============================================================================
void SettingsPanel::showResetConfirmation()
{
    // Created on first request and reused afterwards, so its callback is set only once.
    if (confirmOverlay == nullptr)
    {
        confirmOverlay = std::make_unique<ResetLinkConfirmOverlay>();
        confirmOverlay->setComponentID ("confirmOverlay");
        confirmOverlay->onConfirm = [this]
        {
            // A confirmed reset changes the link in the processor first, then tells the owner
            // through onLinkReset if one is set.
            processor.resetListenLink();
            if (onLinkReset)
                onLinkReset();
        };
        // Added hidden; show() makes it visible.
        addChildComponent (*confirmOverlay);
    }
    confirmOverlay->show();
}

void SettingsPanel::showBeepWarning()
{
    if (beepOverlay == nullptr)
    {
        beepOverlay = std::make_unique<BeepWarningOverlay>();
        beepOverlay->setComponentID ("beepOverlay");
        addChildComponent (*beepOverlay);
    }
    beepOverlay->show();
}

//==============================================================================
void SettingsPanel::paint (juce::Graphics& g)
{
    // A vertical gradient from the window's top colour to its bottom colour, spread over the full
    // panel height.
    g.setGradientFill (juce::ColourGradient::vertical (Palette::windowTop, 0.0f, Palette::windowBottom,
                                                       static_cast<float> (getHeight())));
    g.fillAll();
    // Skips drawing when there is no logo or before the first layout has given it bounds.
    if (logo != nullptr && ! logoBounds.isEmpty())
        logo->drawWithin (g, logoBounds, juce::RectanglePlacement::centred, 1.0f);
}

void SettingsPanel::resized()
{
    // A 28 px square close button, 12 px from the top and right edges.
    closeButton.setBounds (getWidth() - 40, 12, 28, 28);

    int tabX = 16;
    for (auto* tab : {&settingsTabButton, &updatesTabButton})
    {
        // Each tab is as wide as its text plus 24 px, and the tabs run side by side from x = 16.
        const int width = Fonts::plain (12.0f).getStringWidth (tab->getButtonText()) + 24;
        tab->setBounds (tabX, 0, width, 36);
        tabX += width;
    }

    // Content is inset 20 px at the sides, 56 px at the top and 20 px at the bottom. jmax keeps
    // the size non-negative on a very small panel.
    const juce::Rectangle<int> content (20, 56, juce::jmax (0, getWidth() - 40),
                                        juce::jmax (0, getHeight() - 76));
    const auto belowLogo = layOutLogo (content);
    // Both tabs are laid out whatever tab is visible, so a tab switch needs no new layout.
    layOutSettingsTab (belowLogo);
    layOutUpdatesTab (belowLogo);

    // Only visible overlays are resized, and they cover the whole panel. A hidden overlay keeps
    // its old bounds until it is shown and the panel is laid out again.
    for (auto* overlay : {static_cast<juce::Component*> (confirmOverlay.get()),
                          static_cast<juce::Component*> (beepOverlay.get())})
        if (overlay != nullptr && overlay->isVisible())
            overlay->setBounds (getLocalBounds());
}

juce::Rectangle<int> SettingsPanel::layOutLogo (juce::Rectangle<int> content)
{
    if (logo == nullptr)
        return content;
    // The logo row is 48 px tall, or less if the content is shorter.
    const int slot = juce::jmin (48, content.getHeight());
    const auto drawn = logo->getDrawableBounds();
    // If the drawable has no height, the aspect ratio falls back to 3. The 0.1 floor keeps the
    // width-over-aspect division bounded.
    const float aspect =
        juce::jmax (0.1f, drawn.getHeight() > 0.0f ? drawn.getWidth() / drawn.getHeight() : 3.0f);
    const auto width = static_cast<float> (juce::jmin (200, content.getWidth()));
    // Example: a 300 × 100 drawable (aspect 3) in content 460 px wide gives a width of 200 and a
    // height of min(66.7, 48) = 48. drawWithin then centres the logo in that box.
    const float height = juce::jmin (width / aspect, static_cast<float> (slot));
    logoBounds =
        juce::Rectangle<float> (width, height).withCentre (content.withHeight (slot).toFloat().getCentre());
    content.removeFromTop (slot);
    // Leaves a gap of up to 4 px below the logo.
    content.removeFromTop (juce::jmin (4, content.getHeight()));
    return content;
}

void SettingsPanel::layOutSettingsTab (juce::Rectangle<int> content)
{
    // Row offsets are measured from the top of the content below the logo.
    const auto row = [&content] (int offset, int height)
    { return juce::Rectangle<int> (content.getX(), content.getY() + offset, content.getWidth(), height); };

    qualityCaption.setBounds (row (0, 18));
    placeSideBySide (row (20, 30), 6, {&qualityGoodButton, &qualityHighButton, &qualityMasterButton});
    auto bufferRow = row (56, 32);
    // The caption takes the left 50 px of the row and the box takes the rest.
    bufferCaption.setBounds (bufferRow.removeFromLeft (50));
    bufferBox.setBounds (bufferRow);
    beepCaption.setBounds (row (94, 18));
    placeSideBySide (row (114, 30), 6, {&beepOnButton, &beepOffButton});
    resetLinkButton.setBounds (row (152, 32));
    helpLinkButton.setBounds (row (190, 16));
}

void SettingsPanel::layOutUpdatesTab (juce::Rectangle<int> content)
{
    const int x = content.getX(), y = content.getY(), w = content.getWidth(), bottom = content.getBottom();
    versionLabel.setBounds (x, y, w, 22);
    updateStatusLabel.setBounds (x, y + 26, w, 22);
    // The 200 px download button is centred on the full panel width, not on the content area.
    downloadButton.setBounds ((getWidth() - 200) / 2, y + 60, 200, 36);
    // The diagnostic controls are anchored to the content's bottom edge rather than to the rows
    // above.
    diagnosticHintLabel.setBounds (x, bottom - 66, w, 16);
    diagnosticButton.setBounds (x, bottom - 48, w, 30);
    diagnosticResultLabel.setBounds (x, bottom - 16, w, 16);
}

//==============================================================================
void SettingsPanel::sendDiagnosticReport()
{
    // The button stays disabled until showDiagnosticResult re-enables it.
    diagnosticButton.setEnabled (false);
    setDiagnosticResultText ("Sending...", Palette::secondaryText);

    // A log file given in Options replaces the default diagnostic log.
    const auto logFile = options.logFile != juce::File() ? options.logFile : diagnosticlog::logFile();
    // The report is gathered here on the message thread; the worker only sends the copies captured
    // below.
    const auto report = DiagnosticReport::gather (processor, std::time (nullptr), logFile);
    const auto address = processor.getServiceBaseUrl() + "/support/diagnostic";
    const auto transport = processor.getSignalingClient().getTransportOptions();
    const auto logPath = logFile.getFullPathName();

    // Assigning to a joinable std::thread calls std::terminate, so an earlier worker is joined
    // first. Its last step is posting its result, so this join is short.
    if (diagnosticWorker.joinable())
        diagnosticWorker.join();

    // The worker owns copies only; it reaches the panel through the posted result, which checks that the
    // panel still exists.
    auto work = [panel = SafePointer<SettingsPanel> (this), address, body = report.toJson(),
                 code = report.reportCode, logPath, transport]
    {
        const auto result = diagnosticreport::send (address, body, code, transport);
        juce::MessageManager::callAsync (
            [panel, result, logPath]
            {
                if (auto* owner = panel.getComponent())
                    owner->showDiagnosticResult (result.success, result.reference, logPath);
            });
    };
    try
    {
        // Options may supply its own way to start the worker; otherwise a plain std::thread runs
        // it.
        diagnosticWorker =
            options.startWorker ? options.startWorker (std::move (work)) : std::thread (std::move (work));
    }
    catch (const std::system_error& error)
    {
        // Starting a std::thread throws std::system_error when no thread can be created. The
        // failure is logged and shown at once, which also re-enables the button.
        logError ("SettingsPanel: cannot start the diagnostic report's thread: " +
                  juce::String (error.what()));
        showDiagnosticResult (false, {}, logPath);
    }
}

void SettingsPanel::showDiagnosticResult (bool success, const juce::String& reference,
                                          const juce::String& logPath)
{
    diagnosticButton.setEnabled (true);
    if (success)
    {
        // On success the report's reference code goes to the clipboard.
        juce::SystemClipboard::copyTextToClipboard (reference);
        setDiagnosticResultText ("Diagnostic sent - report code copied to clipboard", Palette::accentGreen);
        return;
    }
    // On failure the label names the log file's path and the support address to send it to.
    setDiagnosticResultText ("Failed - email " + logPath + " to " +
                                 OrvanepelkoAudioProcessor::supportEmailAddress(),
                             Palette::alertRed);
}

void SettingsPanel::setDiagnosticResultText (const juce::String& text, juce::Colour colour)
{
    diagnosticResultLabel.setText (text, juce::dontSendNotification);
    diagnosticResultLabel.setColour (juce::Label::textColourId, colour);
}
