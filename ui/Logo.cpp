/*
 * Parses the embedded SVG bytes as XML and builds a drawable, returning null if parsing fails.
 */
#include "ui/Logo.h"

#include "OrvaneBinaryData.h"

std::unique_ptr<juce::Drawable> createLogoDrawable()
{
    const auto svgText = juce::String::fromUTF8 (OrvaneBinaryData::logo_svg, OrvaneBinaryData::logo_svgSize);
    if (const auto svg = juce::XmlDocument::parse (svgText))
        return juce::Drawable::createFromSVG (*svg);
    return {};
}
