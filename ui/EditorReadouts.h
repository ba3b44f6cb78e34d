#pragma once

#include <juce_core/juce_core.h>

/** The listener line under the header: connected listeners against the cap, and what is still pending. */
struct ListenerLine
{
    juce::String text;
    /** Something is pending or not listening, which the window shows in yellow. */
    bool highlighted = false;
};

/** connected: peers that completed their connection; polled and answered: the service's listener table;
    notListening: listeners whose page reports that it does not play (never more than are connected). */
ListenerLine describeListeners (int connected, int polled, int answered, int notListening);

/** The gain readout: one decimal and " dB", or "-inf dB" at the silent end of the range. */
juce::String formatGainReadout (double dB);

/** The peak readout's value: a new peak is held for 20 steps, then falls 0.3 dB per step until a louder
    value or the -60 dB floor. The editor steps it about every 100 ms. */
class PeakHold
{
public:
    /** One step with the current smoothed levels (linear amplitudes). */
    void step (float left, float right) noexcept;
    /** Back to the floor, as after a meter reset. */
    void reset() noexcept;

    float heldDb() const noexcept { return held; }

    static constexpr float floorDb = -60.0f;
    static constexpr int holdSteps = 20;
    static constexpr float fallPerStepDb = 0.3f;

private:
    float held = floorDb;
    int stepsLeft = 0;
};
