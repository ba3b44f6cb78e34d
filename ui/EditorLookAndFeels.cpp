/*
 * Holds the drawing code for the editor's custom look-and-feels. Each class overrides only the
 * LookAndFeel calls its control needs: button backgrounds and texts, one rotary slider, and the
 * popup menu's background and font. Colours come from Palette and fonts from Fonts. Most drawing
 * depends only on the button's toggle state and highlight flag. MuteButtonLookAndFeel also asks
 * its editor whether the blink phase is on, so the blink shows only as often as the button is
 * repainted.
 */
#include "ui/EditorLookAndFeels.h"

#include "ui/Palette.h"
#include "ui/PluginEditor.h"

#include <cmath>

namespace
{
// Corner radius shared by the start/stop, copy and mute buttons.
constexpr float buttonCorner = 6.0f;

void drawCentredText (juce::Graphics& g, juce::Button& button, const juce::Font& font, juce::Colour colour)
{
    g.setFont (font);
    g.setColour (colour);
    // Text that is too long for the button ends in an ellipsis.
    g.drawText (button.getButtonText(), button.getLocalBounds(), juce::Justification::centred, true);
}
} // namespace

//==============================================================================
void StartStopButtonLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button,
                                                       const juce::Colour&, bool highlighted, bool)
{
    // Inset by half the 1.5-pixel stroke, so the outline stays inside the button's bounds. The 0.5
    // insets below do the same for 1-pixel strokes.
    const auto area = button.getLocalBounds().toFloat().reduced (0.75f);
    const bool on = button.getToggleState();
    // When on, the fill is dark red and a little lighter while highlighted. When off it is dark
    // green, with no hover change.
    if (on)
        g.setColour (highlighted ? juce::Colour (0xff2a0f0f) : juce::Colour (0xff1a0a0a));
    else
        g.setColour (juce::Colour (0xff0f1a0f));
    g.fillRoundedRectangle (area, buttonCorner);
    g.setColour (on ? Palette::alertRed : Palette::accentGreen);
    g.drawRoundedRectangle (area, buttonCorner, 1.5f);
}

void StartStopButtonLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    drawCentredText (g, button, Fonts::plain (13.0f),
                     button.getToggleState() ? Palette::alertRed : Palette::accentGreen);
}

//==============================================================================
void CopyButtonLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button,
                                                  const juce::Colour&, bool, bool)
{
    const auto area = button.getLocalBounds().toFloat().reduced (0.5f);
    g.setColour (Palette::panel);
    g.fillRoundedRectangle (area, buttonCorner);
    g.setColour (Palette::outline);
    g.drawRoundedRectangle (area, buttonCorner, 1.0f);
}

void CopyButtonLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    // Half the button's height, capped at 14: a 20-pixel button gets 10, a 40-pixel one gets 14.
    const auto height = std::min (0.5f * static_cast<float> (button.getHeight()), 14.0f);
    drawCentredText (g, button, Fonts::plain (height), Palette::primaryText);
}

//==============================================================================
void MuteButtonLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button,
                                                  const juce::Colour&, bool, bool)
{
    const auto area = button.getLocalBounds().toFloat().reduced (0.5f);
    // Toggled on, the button is filled and its outline follows the blink. Toggled off, it is an
    // outline only, with no fill.
    if (button.getToggleState())
    {
        g.setColour (Palette::darkFill);
        g.fillRoundedRectangle (area, buttonCorner);
        g.setColour (editor.isMuteBlinkOn() ? Palette::primaryText : Palette::alertRed);
    }
    else
    {
        g.setColour (Palette::inactive);
    }
    g.drawRoundedRectangle (area, buttonCorner, 1.0f);
}

void MuteButtonLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    auto colour = Palette::secondaryText;
    if (button.getToggleState())
        colour = editor.isMuteBlinkOn() ? Palette::primaryText : Palette::alertRed;
    drawCentredText (g, button, Fonts::plain (13.0f), colour);
}

//==============================================================================
void PeakLedLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button,
                                               const juce::Colour& colour, bool, bool)
{
    // Uses the colour the button passes in, its button colour for the current toggle state, so the
    // owner changes the LED by setting that colour.
    g.setColour (colour);
    g.fillEllipse (button.getLocalBounds().toFloat());
}

//==============================================================================
void SettingsIconLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool highlighted,
                                              bool)
{
    // A gear is drawn in the text slot; the button's text is never drawn.
    const auto cx = static_cast<float> (button.getWidth()) / 2.0f;
    const auto cy = static_cast<float> (button.getHeight()) / 2.0f;
    g.setColour (highlighted ? Palette::primaryText : Palette::secondaryText);

    constexpr int teeth = 8;
    for (int i = 0; i < teeth; ++i)
    {
        // Eight teeth 45 degrees apart, each centred 8 pixels from the middle. Angle 0 points
        // straight up, since x uses the sine and y the negative cosine.
        const auto angle = static_cast<float> (i) * juce::MathConstants<float>::twoPi / teeth;
        const auto tx = cx + 8.0f * std::sin (angle);
        const auto ty = cy - 8.0f * std::cos (angle);
        juce::Path tooth;
        tooth.addRoundedRectangle (tx - 1.5f, ty - 2.5f, 3.0f, 5.0f, 1.0f);
        // Turning each 3-by-5 tooth about its own centre makes it point outwards.
        g.fillPath (tooth, juce::AffineTransform::rotation (angle, tx, ty));
    }

    // A 13-pixel disc covers the teeth's inner ends, and a 7-pixel dark hole turns it into a ring.
    g.fillEllipse (cx - 6.5f, cy - 6.5f, 13.0f, 13.0f);
    g.setColour (Palette::darkFill);
    g.fillEllipse (cx - 3.5f, cy - 3.5f, 7.0f, 7.0f);
}

//==============================================================================
void GainKnobLookAndFeel::drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height,
                                            float position, float startAngle, float endAngle, juce::Slider&)
{
    const auto cx = static_cast<float> (x) + static_cast<float> (width) / 2.0f;
    const auto cy = static_cast<float> (y) + static_cast<float> (height) / 2.0f;
    // Half the smaller side minus 2. The arc sits 1.25 inside that, half its 2.5 stroke, so the
    // stroke stays within radius.
    const auto radius = static_cast<float> (std::min (width, height)) / 2.0f - 2.0f;
    const auto arcRadius = radius - 1.25f;
    // Example: a range from -2.5 to 2.5 radians at position 0.5 gives 0, pointing straight up.
    const auto valueAngle = startAngle + position * (endAngle - startAngle);
    const juce::PathStrokeType arcStroke (2.5f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);

    juce::Path track;
    track.addCentredArc (cx, cy, arcRadius, arcRadius, 0.0f, startAngle, endAngle, true);
    g.setColour (juce::Colour (0xff333333));
    g.strokePath (track, arcStroke);

    // At the start position no value arc is drawn, so there is never an empty arc.
    if (valueAngle > startAngle)
    {
        juce::Path value;
        value.addCentredArc (cx, cy, arcRadius, arcRadius, 0.0f, startAngle, valueAngle, true);
        g.setColour (Palette::accentGreen);
        g.strokePath (value, arcStroke);
    }

    // A fixed tick at the middle of the range, reaching from 2 to 7 pixels outside the arc.
    const auto middle = startAngle + (endAngle - startAngle) / 2.0f;
    g.setColour (Palette::primaryText);
    g.drawLine (cx + std::sin (middle) * (arcRadius + 2.0f), cy - std::cos (middle) * (arcRadius + 2.0f),
                cx + std::sin (middle) * (arcRadius + 7.0f), cy - std::cos (middle) * (arcRadius + 7.0f),
                2.0f);

    // Example: a 60-by-60 knob has a radius of 28, an arc radius of 26.75, a body radius of 20 and
    // a pointer 16 long.
    const auto body = radius - 8.0f;
    g.setColour (juce::Colour (0xff252525));
    g.fillEllipse (cx - body, cy - body, 2.0f * body, 2.0f * body);
    g.setColour (Palette::inactive);
    g.drawEllipse (cx - body, cy - body, 2.0f * body, 2.0f * body, 1.0f);

    g.setColour (Palette::primaryText);
    g.drawLine (cx, cy, cx + std::sin (valueAngle) * (body - 4.0f),
                cy - std::cos (valueAngle) * (body - 4.0f), 1.5f);
}

//==============================================================================
MenuLookAndFeel::MenuLookAndFeel()
{
    setColour (juce::PopupMenu::backgroundColourId, Palette::panel);
    setColour (juce::PopupMenu::textColourId, Palette::primaryText);
    setColour (juce::PopupMenu::highlightedBackgroundColourId, Palette::outline);
    setColour (juce::PopupMenu::highlightedTextColourId, Palette::accentGreen);
    setColour (juce::PopupMenu::headerTextColourId, Palette::footerText);
    setColour (juce::TextEditor::focusedOutlineColourId, juce::Colour (0x804ade80));
}

void MenuLookAndFeel::drawPopupMenuBackground (juce::Graphics& g, int width, int height)
{
    // The fill reads the colour ID, so it follows the setColour call in the constructor, with a
    // 1-pixel outline drawn over it.
    g.fillAll (findColour (juce::PopupMenu::backgroundColourId));
    g.setColour (Palette::outline);
    g.drawRect (0, 0, width, height, 1);
}

juce::Font MenuLookAndFeel::getPopupMenuFont()
{
    // The same 13-point plain font as the start/stop and mute button labels.
    return Fonts::plain (13.0f);
}
