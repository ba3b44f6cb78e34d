/*
 * Draws a two-row, 32-segment level meter from levels the owner pushes in and keeps a held clip
 * flag. Each paint turns both levels into lit-segment counts, updates the clip state from them and
 * the processor's streaming state, then fills only the lit segments. The hold counter advances
 * once per paint, so how long it lasts depends on how often the meter repaints.
 */
#include "ui/VuMeterComponent.h"

#include "core/PluginProcessor.h"
#include "ui/Palette.h"

#include <cmath>

namespace
{
constexpr float floorDb = -60.0f;
const juce::Colour clipColour{0xffc03030};
const juce::Colour inactiveLit{0xff4a4a4a};
} // namespace

VuMeterComponent::VuMeterComponent (const OrvanepelkoAudioProcessor& p) : processor (p)
{
    // The meter fills its whole area, so the window behind it need not be painted on every tick.
    setOpaque (true);
}

void VuMeterComponent::setLevels (float left, float right) noexcept
{
    levelLeft = left;
    levelRight = right;
}

int VuMeterComponent::litSegments (float level) noexcept
{
    // Zero, negative and NaN levels read as −100 dB and light nothing. Example: 0.5 is about −6.02
    // dB, fraction (−6.02 + 60) / 60 ≈ 0.90, × 32 ≈ 28.8, rounding to 29; 1.0 or more lights all
    // 32.
    const float dB = level > 0.0f ? std::max (20.0f * std::log10 (level), -100.0f) : -100.0f;
    const float fraction = (juce::jlimit (floorDb, 0.0f, dB) - floorDb) / -floorDb;
    // std::round rounds halves away from zero, so -0.9375 dBFS (31.5 segments) lights all 32.
    return juce::jlimit (0, segments, static_cast<int> (std::round (fraction * segments)));
}

juce::Colour VuMeterComponent::segmentColour (int index, int lit, bool active) noexcept
{
    if (index >= lit)
        return Palette::panel;
    if (! active)
        return inactiveLit;

    // Each colour runs up to and including its last segment.
    struct Band
    {
        int lastSegment;
        juce::uint32 argb;
    };
    // Segments 0–10 take the first colour, 11–15 the second, and so on up to 28–29; lit segments
    // 30 and 31 pass every band and get the clip colour.
    static constexpr Band bands[] = {{10, 0xff1db954}, {15, 0xff3dc45a}, {19, 0xff6ed44a}, {22, 0xffa8e030},
                                     {25, 0xffd4c020}, {27, 0xffe09020}, {29, 0xffd05020}};
    for (const auto& band : bands)
        if (index <= band.lastSegment)
            return juce::Colour (band.argb);
    return clipColour;
}

void VuMeterComponent::updateClipIndicators (int litLeft, int litRight, bool active) noexcept
{
    if (! active)
    {
        clipHoldPaints = 0;
        clipLeft = clipRight = false;
        return;
    }

    // A channel clips when all 32 segments are lit; the single hold counter is shared, so a clip
    // on either side restarts the hold for both flags.
    if (litLeft >= segments)
    {
        clipLeft = true;
        clipHoldPaints = clipHoldLength;
    }
    if (litRight >= segments)
    {
        clipRight = true;
        clipHoldPaints = clipHoldLength;
    }
    // The hold runs down only while both channels are below full, and both flags clear together
    // when it reaches zero.
    if (litLeft < segments && litRight < segments && clipHoldPaints > 0 && --clipHoldPaints == 0)
        clipLeft = clipRight = false;
}

void VuMeterComponent::paint (juce::Graphics& g)
{
    g.fillAll (Palette::panel);

    // For a 30×200 meter: rows 12 high at y 2 and 20, segments 8 high and 6 wide with a 2-pixel
    // gap, leaving 8 pixels unused on the right.
    const int rowHeight = (getHeight() - 6) / 2;
    const int segmentWidth = getWidth() / segments;
    const int segmentHeight = rowHeight - 4;
    const int state = processor.getStreamingState();
    const bool active = state == 1 || state == 2;

    const int lit[2] = {litSegments (levelLeft), litSegments (levelRight)};
    updateClipIndicators (lit[0], lit[1], active);

    const int rowY[2] = {2, rowHeight + 8};
    for (int row = 0; row < 2; ++row)
        for (int i = 0; i < segments; ++i)
        {
            // The top segment of both rows takes the clip colour when either channel has clipped,
            // even if it is unlit.
            const bool clipSegment = i == segments - 1 && (clipLeft || clipRight);
            const auto colour = clipSegment ? clipColour : segmentColour (i, lit[row], active);
            // An unlit segment has the background's colour: drawing it would change no pixel.
            if (colour == Palette::panel)
                continue;
            g.setColour (colour);
            g.fillRoundedRectangle (static_cast<float> (i * segmentWidth), static_cast<float> (rowY[row]),
                                    static_cast<float> (segmentWidth - 2), static_cast<float> (segmentHeight),
                                    2.0f);
        }
}

void VuMeterComponent::mouseDown (const juce::MouseEvent&)
{
    clipLeft = clipRight = false;
    clipHoldPaints = 0;
    repaint();
}
