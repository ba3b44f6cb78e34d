#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class OrvanepelkoAudioProcessor;

/** The two-row, 32-segment stream level meter with a held clip indicator. Lit segments are grey while no
    session runs; a click clears the clip indicator. */
class VuMeterComponent : public juce::Component
{
public:
    explicit VuMeterComponent (const OrvanepelkoAudioProcessor& processor);

    /** Linear amplitudes to show at the next paint (the editor's timer). */
    void setLevels (float left, float right) noexcept;

    bool isClipLeft() const noexcept { return clipLeft; }
    bool isClipRight() const noexcept { return clipRight; }

    void paint (juce::Graphics& g) override;
    void mouseDown (const juce::MouseEvent& e) override;

    static constexpr int segments = 32;
    /** Paints for which a clip stays shown once the level has fallen. */
    static constexpr int clipHoldLength = 150;

    /** How many of the segments a level lights. */
    static int litSegments (float level) noexcept;
    /** The colour of a lit or unlit segment. */
    static juce::Colour segmentColour (int index, int lit, bool active) noexcept;

private:
    void updateClipIndicators (int litLeft, int litRight, bool active) noexcept;

    const OrvanepelkoAudioProcessor& processor;
    float levelLeft = 0.0f, levelRight = 0.0f;
    bool clipLeft = false, clipRight = false;
    int clipHoldPaints = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VuMeterComponent)
};
