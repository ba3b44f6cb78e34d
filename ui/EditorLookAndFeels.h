#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class OrvanepelkoAudioProcessorEditor;

/** The large start/stop button: green outline when off, red with a hover shade when on. */
class StartStopButtonLookAndFeel : public juce::LookAndFeel_V4
{
public:
    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour&, bool highlighted,
                               bool down) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool highlighted, bool down) override;
};

/** The Copy button beside the link. */
class CopyButtonLookAndFeel : public juce::LookAndFeel_V4
{
public:
    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour&, bool highlighted,
                               bool down) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool highlighted, bool down) override;
};

/** The mute button; while muted its outline and text blink with the editor's blink phase. */
class MuteButtonLookAndFeel : public juce::LookAndFeel_V4
{
public:
    explicit MuteButtonLookAndFeel (const OrvanepelkoAudioProcessorEditor& owner) : editor (owner) {}

    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour&, bool highlighted,
                               bool down) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool highlighted, bool down) override;

private:
    const OrvanepelkoAudioProcessorEditor& editor;
};

/** The round clip indicator: a disc in the button's colour, no text. */
class PeakLedLookAndFeel : public juce::LookAndFeel_V4
{
public:
    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour&, bool highlighted,
                               bool down) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool, bool) override {}
};

/** The settings button: a gear, white on hover. */
class SettingsIconLookAndFeel : public juce::LookAndFeel_V4
{
public:
    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour&, bool, bool) override {}
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool highlighted, bool down) override;
};

/** The gain knob: a grey track with the value arc in green, a 0 dB mark at the top and a pointer. */
class GainKnobLookAndFeel : public juce::LookAndFeel_V4
{
public:
    void drawRotarySlider (juce::Graphics&, int x, int y, int width, int height, float position,
                           float startAngle, float endAngle, juce::Slider&) override;
};

/** The dark colours of the link field and its right-click menu. */
class MenuLookAndFeel : public juce::LookAndFeel_V4
{
public:
    MenuLookAndFeel();

    void drawPopupMenuBackground (juce::Graphics&, int width, int height) override;
    juce::Font getPopupMenuFont() override;
};
