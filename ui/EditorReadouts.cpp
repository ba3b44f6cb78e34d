/*
 * Turns raw counts and levels into the editor's readouts: the listener line with at most one
 * pending note, the gain text, and a peak that holds, then falls on a 0.01 dB grid.
 */
#include "ui/EditorReadouts.h"

#include <algorithm>
#include <cmath>

ListenerLine describeListeners (int connected, int polled, int answered, int notListening)
{
    // e.g. 5 polled and 3 answered give 2 connecting; a negative difference becomes 0.
    const int connecting = std::max (0, polled - answered);
    const int silent = std::min (notListening, connected);

    ListenerLine line{"Listeners: " + juce::String (connected) + " / 8", false};
    // Connecting outranks not listening; with neither, the line stays unhighlighted.
    if (connecting > 0)
        line.text << "  (" << connecting << " connecting)";
    else if (silent > 0)
        line.text << "  (" << silent << " not listening)";
    else
        return line;
    line.highlighted = true;
    return line;
}

juce::String formatGainReadout (double dB)
{
    if (static_cast<float> (dB) <= -59.0f)
        return "-inf dB";
    return juce::String (dB, 1) + " dB";
}

void PeakHold::step (float left, float right) noexcept
{
    // Levels at or below 1e-6 map to the floor rather than to a huge negative log.
    auto toDb = [] (float level) { return level <= 0.000001f ? floorDb : 20.0f * std::log10 (level); };
    const float loudest = juce::jlimit (floorDb, 0.0f, std::max (toDb (left), toDb (right)));

    if (loudest >= held)
    {
        held = loudest;
        stepsLeft = holdSteps;
    }
    else if (stepsLeft > 0)
    {
        --stepsLeft;
    }
    else
    {
        // Kept on a 0.01 dB grid so that twenty falls from 0 dB land on -6 dB exactly, not a hair below.
        const float fallen = std::round ((held - fallPerStepDb) * 100.0f) / 100.0f;
        held = std::max ({fallen, loudest, floorDb});
    }
}

void PeakHold::reset() noexcept
{
    held = floorDb;
    stepsLeft = 0;
}
