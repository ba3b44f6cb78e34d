#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

/** The product mark parsed from the embedded SVG; empty when the artwork cannot be read. */
std::unique_ptr<juce::Drawable> createLogoDrawable();
