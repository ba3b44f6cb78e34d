#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** A dark veil over the whole parent with a centred card holding a title, a body text and the buttons of
    the subclass. A click on the veil outside the card counts as the subclass's way out. */
class CardOverlay : public juce::Component
{
public:
    /** What the card shows and how it is sized. */
    struct Card
    {
        int maxWidth = 0;
        int height = 0;
        /** Distance from the card's top to the body text. */
        int bodyTop = 0;
        int maxBodyLines = 1;
        juce::String title, body;
    };

    /** Covers the whole parent, shows itself and takes the keyboard focus. */
    void show();

    /** The card, centred in the overlay: at most the card's width, and 16 pixels clear of either side. */
    juce::Rectangle<float> getCardBounds() const;

    void paint (juce::Graphics& g) override;
    void mouseDown (const juce::MouseEvent& event) override;

protected:
    explicit CardOverlay (Card cardToShow);

    /** The veil outside the card was clicked. */
    virtual void clickedOutsideCard() = 0;

    /** Runs one of the owner's callbacks, then hides the overlay unless the callback destroyed it. */
    void runThenHide (const std::function<void()>& callback);

    /** Colours of a button drawn by the framework. */
    static void styleButton (juce::TextButton& button, juce::Colour fill, juce::Colour text);

private:
    juce::Rectangle<float> getBodyArea() const;

    const Card card;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CardOverlay)
};
