#pragma once

#include "ui/BeepWarningOverlay.h"
#include "ui/ResetLinkConfirmOverlay.h"
#include "ui/SettingsPanelLookAndFeels.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <thread>

class OrvanepelkoAudioProcessor;

/** The window's settings, a full-window overlay of the editor with two tabs. "Settings" chooses the stream
    quality, the listeners' buffer and the connection beep, and resets the listen link; "Updates" shows the
    version and the update status and sends a diagnostic report. Every choice goes to the processor at once.
    Message thread only, except the diagnostic report's worker. */
class SettingsPanel final : public juce::Component
{
public:
    enum class Tab
    {
        settings,
        updates
    };

    struct Options
    {
        /** The log whose tail a diagnostic report carries; empty: the diagnostic log. */
        juce::File logFile;
        /** Starts the diagnostic report's worker; empty: a std::thread. May throw std::system_error. */
        std::function<std::thread (std::function<void()>)> startWorker;
    };

    /** onClose asks the owner to hide the panel. */
    SettingsPanel (OrvanepelkoAudioProcessor& processor, std::function<void()> onClose);
    SettingsPanel (OrvanepelkoAudioProcessor& processor, std::function<void()> onClose, Options options);
    /** Waits for a diagnostic report still being sent. */
    ~SettingsPanel() override;

    /** Asks the owner to hide the panel (the close button); set by the constructor. */
    std::function<void()> onClose;
    /** Tells the owner that the user confirmed "Reset Link" and the processor made a new link. */
    std::function<void()> onLinkReset;
    /** The Updates tab's "Download Update" was clicked; the owner opens the download page. */
    std::function<void()> onDownload;

    /** Shows the processor's values and update status; the owner calls it before showing the panel. */
    void refreshFromProcessor();

    /** Sends one diagnostic report on a worker thread; the result line shows how it went. */
    void sendDiagnosticReport();

    Tab getCurrentTab() const noexcept { return currentTab; }
    bool isCurrentTabButton (const juce::Button& button) const noexcept;

    /** The maker's support page, which the help link opens (its caption shows it without the scheme). */
    juce::String getSupportPageUrl() const;

    void paint (juce::Graphics& g) override;
    void resized() override;

private:
    void addControls();
    void addTabButtons();
    void addSettingsControls();
    void addUpdatesControls();
    void addCloseButton();
    void attachLookAndFeels();
    static void styleLabel (juce::Label& label, float fontHeight, juce::Colour colour,
                            juce::Justification justification);

    void selectTab (Tab tab);
    void applyTabVisibility();
    juce::Array<juce::Component*> settingsControls();
    juce::Array<juce::Component*> diagnosticControls();

    void showSelectedQuality (int bitrate);
    void chooseQuality (juce::Button& clicked, int bitrate);
    void chooseBuffer (int ms);
    void chooseBeep (bool enabled);
    void showUpdateStatus();

    void showResetConfirmation();
    void showBeepWarning();

    /** Places the logo at the top of the content and returns the content below it. */
    juce::Rectangle<int> layOutLogo (juce::Rectangle<int> content);
    void layOutSettingsTab (juce::Rectangle<int> content);
    void layOutUpdatesTab (juce::Rectangle<int> content);

    void showDiagnosticResult (bool success, const juce::String& reference, const juce::String& logPath);
    void setDiagnosticResultText (const juce::String& text, juce::Colour colour);

    OrvanepelkoAudioProcessor& processor;
    const Options options;
    Tab currentTab = Tab::settings;

    // Declared before the controls so that they outlive them; the destructor detaches them anyway.
    SettingsQualityLookAndFeel qualityLookAndFeel;
    TabBarLookAndFeel tabBarLookAndFeel{*this};
    ResetLinkButtonLookAndFeel resetLinkLookAndFeel;
    HelpLinkLookAndFeel helpLinkLookAndFeel;
    DiagnosticButtonLookAndFeel diagnosticLookAndFeel;
    PanelCloseButtonLookAndFeel closeLookAndFeel;

    juce::TextButton settingsTabButton{"Settings"}, updatesTabButton{"Updates"};
    juce::TextButton closeButton;

    std::unique_ptr<juce::Drawable> logo;
    juce::Rectangle<float> logoBounds;

    juce::Label qualityCaption, bufferCaption, beepCaption;
    juce::TextButton qualityGoodButton{"Good"}, qualityHighButton{"High"}, qualityMasterButton{"Master"};
    juce::ComboBox bufferBox;
    juce::TextButton beepOnButton{"ON"}, beepOffButton{"OFF"};
    juce::TextButton resetLinkButton{"Reset Link"};
    juce::TextButton helpLinkButton;

    juce::Label versionLabel, updateStatusLabel;
    juce::TextButton downloadButton{"Download Update"};
    juce::Label diagnosticHintLabel, diagnosticResultLabel;
    juce::TextButton diagnosticButton{"Send Diagnostic Report"};

    std::unique_ptr<ResetLinkConfirmOverlay> confirmOverlay;
    std::unique_ptr<BeepWarningOverlay> beepOverlay;

    /** The last report's worker; joined before the next one starts and in the destructor. */
    std::thread diagnosticWorker;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SettingsPanel)
};
