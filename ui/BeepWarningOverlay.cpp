/*
 * Builds the beep warning: a card at most 300 pixels wide and 200 tall whose body starts 48 pixels
 * down and may take 8 lines, with one Got it button that, like a click beside the card, runs
 * onDismiss and hides the overlay.
 */
#include "ui/BeepWarningOverlay.h"

#include "ui/Palette.h"

namespace
{
// Shared by the card and by resized(), so the button follows the card's height.
constexpr int cardHeight = 200;
}

BeepWarningOverlay::BeepWarningOverlay()
    : CardOverlay ({300, cardHeight, 48, 8, "Connection beep is ON",
                    "The beep is mixed into the plugin's output.\nIt is muted while recording and during "
                    "an\noffline bounce, but a REAL-TIME bounce or\nexport would capture it.\n\nTurn it off "
                    "before a real-time render."})
{
    gotItButton.setComponentID ("gotItButton");
    styleButton (gotItButton, Palette::accentGreen, Palette::darkFill);
    gotItButton.onClick = [this] { runThenHide (onDismiss); };
    addAndMakeVisible (gotItButton);
}

void BeepWarningOverlay::resized()
{
    const auto card = getCardBounds();
    const int buttonWidth = static_cast<int> (card.getWidth()) / 2;
    const int x = static_cast<int> (card.getCentreX()) - buttonWidth / 2;
    // The button is half the card's width, centred, 30 pixels tall, and its top sits 46 pixels
    // above the card's bottom, leaving 16 below it. For a 300-wide card that is 150 wide, starting
    // 75 left of the centre.
    gotItButton.setBounds (x, static_cast<int> (card.getY()) + cardHeight - 46, buttonWidth, 30);
}
