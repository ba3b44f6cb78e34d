#pragma once

#include "ui/CardOverlay.h"

#include <functional>

/** Asks before the listen link is replaced: "Continue" or "Cancel" (a click beside the card cancels). */
class ResetLinkConfirmOverlay final : public CardOverlay
{
public:
    ResetLinkConfirmOverlay();

    std::function<void()> onConfirm;
    std::function<void()> onCancel;

    void resized() override;

private:
    void clickedOutsideCard() override { runThenHide (onCancel); }

    juce::TextButton continueButton{"Continue"}, cancelButton{"Cancel"};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ResetLinkConfirmOverlay)
};
