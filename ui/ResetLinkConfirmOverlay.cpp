/*
 * Builds the confirmation card shown before the listen link is replaced. It places a green
 * Continue button and a plain Cancel button near the bottom of the card, and each button runs its
 * callback and then hides the overlay.
 */
#include "ui/ResetLinkConfirmOverlay.h"

#include "ui/Palette.h"

namespace
{
constexpr int cardHeight = 160;
}

ResetLinkConfirmOverlay::ResetLinkConfirmOverlay()
    : CardOverlay ({280, cardHeight, 52, 4, "Reset Link",
                    "This will change your listen URL permanently.\nAll listeners will need the new "
                    "URL.\nContinue?"})
{
    continueButton.setComponentID ("continueButton");
    cancelButton.setComponentID ("cancelButton");
    styleButton (continueButton, Palette::accentGreen, Palette::darkFill);
    styleButton (cancelButton, Palette::panel, Palette::secondaryText);
    continueButton.onClick = [this] { runThenHide (onConfirm); };
    cancelButton.onClick = [this] { runThenHide (onCancel); };
    addAndMakeVisible (continueButton);
    addAndMakeVisible (cancelButton);
}

void ResetLinkConfirmOverlay::resized()
{
    const auto card = getCardBounds();
    const int buttonWidth = static_cast<int> (card.getWidth()) / 2 - 24;
    const int x = static_cast<int> (card.getX());
    // The buttons sit 50 px above the card's bottom. On a card 280 px wide, each button is 280/2 −
    // 24 = 116 px, Continue starts at 12 and Cancel at 140, which leaves a 12 px gap and a 24 px
    // right margin.
    const int y = static_cast<int> (card.getY()) + cardHeight - 50;
    continueButton.setBounds (x + 12, y, buttonWidth, 30);
    cancelButton.setBounds (x + 24 + buttonWidth, y, buttonWidth, 30);
}
