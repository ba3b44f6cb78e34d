/*
 * Paints the settings panel's buttons in place of LookAndFeel_V4's defaults, one class per kind of
 * button, sharing a pixel-aligned outline helper and a centred-text helper. The painters ignore
 * the colour and press flags JUCE passes, so only toggle and enabled state change a look, plus
 * hover on the close cross. The tab bar alone asks its panel which tab button is current.
 */
#include "ui/SettingsPanelLookAndFeels.h"

#include "ui/Palette.h"
#include "ui/SettingsPanel.h"

namespace
{
/** The button's bounds shrunk by half a pixel, so that a 1-pixel outline lies on whole pixels. */
juce::Rectangle<float> outlineArea (const juce::Button& button)
{
    // For a 100×30 button the area is (0.5, 0.5, 99, 29), so a 1-pixel stroke centred on it covers
    // whole pixels 0 and 99 instead of blurring across two.
    return button.getLocalBounds().toFloat().reduced (0.5f);
}

/** The button's text on one line, centred, with an ellipsis when it does not fit. */
void drawCentredText (juce::Graphics& g, const juce::Button& button, const juce::Font& font,
                      juce::Colour colour)
{
    g.setFont (font);
    g.setColour (colour);
    // The true argument asks for the ellipsis; the full local bounds are used, so text may reach
    // the button's edges.
    g.drawText (button.getButtonText(), button.getLocalBounds(), juce::Justification::centred, true);
}
} // namespace

void SettingsQualityLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button,
                                                       const juce::Colour&, bool, bool)
{
    constexpr float corner = 4.0f;
    const auto area = outlineArea (button);
    // A selected button is filled green with no outline; hover and press are not shown because
    // those flags are ignored.
    if (button.getToggleState())
    {
        g.setColour (Palette::accentGreen);
        g.fillRoundedRectangle (area, corner);
        return;
    }
    g.setColour (Palette::panel);
    g.fillRoundedRectangle (area, corner);
    g.setColour (Palette::inactive);
    g.drawRoundedRectangle (area, corner, 1.0f);
}

void SettingsQualityLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    drawCentredText (g, button, Fonts::plain (14.0f),
                     button.getToggleState() ? Palette::darkFill : Palette::secondaryText);
}

void TabBarLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                              bool, bool)
{
    // Only the current tab is marked; the other draws nothing. The panel pointer must stay valid
    // while these buttons paint.
    if (! panel->isCurrentTabButton (button))
        return;
    const auto r = button.getLocalBounds().toFloat();
    g.setColour (Palette::accentGreen);
    // A 2-pixel strip along the button's bottom edge, full width.
    g.fillRect (r.getX(), r.getBottom() - 2.0f, r.getWidth(), 2.0f);
}

void TabBarLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    drawCentredText (g, button, Fonts::plain (12.0f),
                     panel->isCurrentTabButton (button) ? Palette::primaryText : Palette::secondaryText);
}

void ResetLinkButtonLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button,
                                                       const juce::Colour&, bool, bool)
{
    g.setColour (Palette::inactive);
    g.drawRoundedRectangle (outlineArea (button), 4.0f, 1.0f);
}

void ResetLinkButtonLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    drawCentredText (g, button, Fonts::plain (13.0f), Palette::secondaryText);
}

void DiagnosticButtonLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button,
                                                        const juce::Colour&, bool, bool)
{
    // The colour follows isEnabled, so disabling the button is enough to dim it at its next
    // repaint.
    g.setColour (button.isEnabled() ? Palette::inactive : Palette::dimOutline);
    g.drawRoundedRectangle (outlineArea (button), 4.0f, 1.0f);
}

void DiagnosticButtonLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    drawCentredText (g, button, Fonts::plain (11.0f),
                     button.isEnabled() ? Palette::secondaryText : Palette::footerText);
}

void HelpLinkLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    drawCentredText (g, button, Fonts::plain (11.0f), Palette::inactive);
}

void PanelCloseButtonLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button,
                                                        const juce::Colour&, bool, bool)
{
    g.setColour (Palette::outline);
    // The disc fills the outline area, so it is round only on a square button.
    g.fillEllipse (outlineArea (button));
}

void PanelCloseButtonLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button,
                                                  bool shouldDrawButtonAsHighlighted, bool)
{
    // Each arm reaches 5 pixels from the centre on both axes, so the cross spans 10×10 pixels
    // whatever the button's size; the button's text is never drawn.
    constexpr float arm = 5.0f;
    const auto centre = button.getLocalBounds().toFloat().getCentre();
    g.setColour (shouldDrawButtonAsHighlighted ? Palette::primaryText : Palette::closeCross);
    g.drawLine (centre.x - arm, centre.y - arm, centre.x + arm, centre.y + arm, 1.5f);
    g.drawLine (centre.x + arm, centre.y - arm, centre.x - arm, centre.y + arm, 1.5f);
}
