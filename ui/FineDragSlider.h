#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The gain knob's slider: a linear, pixel-exact vertical drag (250 px for the whole range, 2500 px with
    Shift) that keeps the unrounded value between events, so slow fine drags still add up. Alt+click and
    double-click are the framework's and return to 0 dB. */
class FineDragSlider : public juce::Slider
{
public:
    FineDragSlider() = default;

    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;

    /** Pixels of vertical movement for the whole range, without and with Shift. */
    static constexpr double coarsePixelsPerRange = 250.0;
    static constexpr double finePixelsPerRange = 2500.0;

private:
    bool fineDragActive = false;
    float lastDragY = 0.0f;
    double dragValue = 0.0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FineDragSlider)
};
