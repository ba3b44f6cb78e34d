#pragma once

#include "ui/CardOverlay.h"

#include <functional>

/** Warns that the connection beep lands in the plug-in's output, and so in a real-time bounce. */
class BeepWarningOverlay final : public CardOverlay
{
public:
    BeepWarningOverlay();

    /** The warning was acknowledged ("Got it" or a click beside the card); the overlay hides itself. */
    std::function<void()> onDismiss;

    void resized() override;

private:
    void clickedOutsideCard() override { runThenHide (onDismiss); }

    juce::TextButton gotItButton{"Got it"};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BeepWarningOverlay)
};
