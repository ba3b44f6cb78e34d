#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class SettingsPanel;

/** The quality and the beep ON/OFF buttons: green when on, dark with a grey outline when off. */
class SettingsQualityLookAndFeel final : public juce::LookAndFeel_V4
{
public:
    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour&, bool, bool) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool, bool) override;
};

/** The two tab buttons: the current one underlined in green with white text. */
class TabBarLookAndFeel final : public juce::LookAndFeel_V4
{
public:
    explicit TabBarLookAndFeel (const SettingsPanel& owner) : panel (&owner) {}

    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour&, bool, bool) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool, bool) override;

private:
    const SettingsPanel* panel;
};

/** "Reset Link": a grey outline without fill. */
class ResetLinkButtonLookAndFeel final : public juce::LookAndFeel_V4
{
public:
    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour&, bool, bool) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool, bool) override;
};

/** "Send Diagnostic Report": an outline that dims, with its text, while the button is disabled. */
class DiagnosticButtonLookAndFeel final : public juce::LookAndFeel_V4
{
public:
    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour&, bool, bool) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool, bool) override;
};

/** The help link: small dim text, no background. */
class HelpLinkLookAndFeel final : public juce::LookAndFeel_V4
{
public:
    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour&, bool, bool) override {}
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool, bool) override;
};

/** The panel's close button: a dark disc with a cross that turns white on hover. */
class PanelCloseButtonLookAndFeel final : public juce::LookAndFeel_V4
{
public:
    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour&, bool, bool) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool, bool) override;
};
