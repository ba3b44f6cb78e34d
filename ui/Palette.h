#pragma once

#include <juce_graphics/juce_graphics.h>

/** The window's colours, one definition each (ARGB). */
namespace Palette
{
inline const juce::Colour windowBottom{0xff0a0a0a};
inline const juce::Colour darkFill{0xff0f0f0f};
inline const juce::Colour windowTop{0xff111111};
inline const juce::Colour headerBand{0xff161616};
inline const juce::Colour panel{0xff1a1a1a};
inline const juce::Colour separator{0xff1f1f1f};
inline const juce::Colour outline{0xff2a2a2a};
inline const juce::Colour inactive{0xff444444};
inline const juce::Colour footerText{0xff555555};
inline const juce::Colour linkText{0xff666666};
inline const juce::Colour secondaryText{0xff888888};
inline const juce::Colour accentGreen{0xff4ade80};
inline const juce::Colour warningYellow{0xfffacc15};
inline const juce::Colour statusRed{0xffe05555};
inline const juce::Colour alertRed{0xffef4444};
inline const juce::Colour primaryText{0xffffffff};
// Shades of the settings panel and its overlays.
inline const juce::Colour dimOutline{0xff333333};
inline const juce::Colour closeCross{0xffaaaaaa};
inline const juce::Colour cardFill{0xff1e1e1e};
inline const juce::Colour overlayVeil{0xcc0a0a0a};
inline const juce::Colour downloadText{0xff000000};
/** The status dot before the first state is shown. */
inline const juce::Colour dotUnknown{0xff696969};
} // namespace Palette

/** The window's fonts by size and style, so that a role reads the same everywhere. */
namespace Fonts
{
inline juce::Font plain (float height)
{
    return juce::Font (height, juce::Font::plain);
}
inline juce::Font bold (float height)
{
    return juce::Font (height, juce::Font::bold);
}
} // namespace Fonts
