/*
 * Paints and handles clicks for the card overlay: paint fills the whole component with the veil,
 * then draws the rounded card, its title band and its body. The card and body rectangles are
 * worked out again from the current size on every call, so the bounds that show() copies from the
 * parent are all the layout needs. Clicks off the card go to the subclass, and runThenHide lets a
 * subclass run an owner's callback and then hide.
 */
#include "ui/CardOverlay.h"

#include "ui/Palette.h"

CardOverlay::CardOverlay (Card cardToShow) : card (std::move (cardToShow))
{
    // Needed for toFront (true) in show() to hand the overlay the focus.
    setWantsKeyboardFocus (true);
}

void CardOverlay::show()
{
    if (auto* parent = getParentComponent())
        setBounds (parent->getLocalBounds());
    setVisible (true);
    toFront (true);
}

juce::Rectangle<float> CardOverlay::getCardBounds() const
{
    // Example: an overlay 280 wide with maxWidth 300 gives min (248, 300) = 248. Below 32 pixels
    // the width clamps to 0. The height is card.height whatever the overlay's height.
    const auto width = static_cast<float> (juce::jmax (0, juce::jmin (getWidth() - 32, card.maxWidth)));
    const auto height = static_cast<float> (card.height);
    return {(static_cast<float> (getWidth()) - width) / 2.0f,
            (static_cast<float> (getHeight()) - height) / 2.0f, width, height};
}

juce::Rectangle<float> CardOverlay::getBodyArea() const
{
    const auto c = getCardBounds();
    // The bottom 56 pixels of the card stay free for the subclass's buttons. Example: a 200-tall
    // card with bodyTop 48 gives a body 96 tall, inset 16 on each side.
    const auto bottomMargin = 56.0f;
    return {c.getX() + 16.0f, c.getY() + static_cast<float> (card.bodyTop),
            juce::jmax (0.0f, c.getWidth() - 32.0f),
            juce::jmax (0.0f, c.getHeight() - static_cast<float> (card.bodyTop) - bottomMargin)};
}

void CardOverlay::paint (juce::Graphics& g)
{
    g.fillAll (Palette::overlayVeil);

    const auto c = getCardBounds();
    g.setColour (Palette::cardFill);
    g.fillRoundedRectangle (c, 8.0f);
    g.setColour (Palette::outline);
    g.drawRoundedRectangle (c, 8.0f, 1.0f);

    g.setColour (Palette::primaryText);
    g.setFont (Fonts::bold (15.0f));
    g.drawText (card.title, juce::Rectangle<float> (c.getX(), c.getY() + 16.0f, c.getWidth(), 28.0f),
                juce::Justification::centred, true);

    g.setColour (Palette::secondaryText);
    g.setFont (Fonts::plain (12.0f));
    // The body is fitted into at most maxBodyLines lines of the body area.
    g.drawFittedText (card.body, getBodyArea().toNearestInt(), juce::Justification::centred,
                      card.maxBodyLines);
}

void CardOverlay::mouseDown (const juce::MouseEvent& event)
{
    // Clicks on the card that no child button takes are ignored.
    if (! getCardBounds().contains (event.position))
        clickedOutsideCard();
}

void CardOverlay::runThenHide (const std::function<void()>& callback)
{
    // The pointer turns null if the callback deletes the overlay, so setVisible is not called on a
    // freed component. An empty callback just hides.
    const SafePointer<CardOverlay> self (this);
    if (callback)
        callback();
    if (self != nullptr)
        self->setVisible (false);
}

void CardOverlay::styleButton (juce::TextButton& button, juce::Colour fill, juce::Colour text)
{
    // Both text colours are set, so the text looks the same whether the button is toggled or not.
    button.setColour (juce::TextButton::buttonColourId, fill);
    button.setColour (juce::TextButton::textColourOffId, text);
    button.setColour (juce::TextButton::textColourOnId, text);
}
