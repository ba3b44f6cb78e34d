/*
 * Finds the plug-in's editor inside a screenshot of the running app, and reads which of several
 * given texts a Label or Button there shows. An EditorReference builds a real editor off-screen
 * from a processor pointed at an unreachable loopback port. locateIn slides the editor's rendered
 * header over the screenshot to get the editor's origin. textShownBy then clips that component's
 * area from the screenshot and compares its ink shape with the reference component re-rendered
 * with each candidate text, restoring the original text afterwards.
 */
#include "EditorReference.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>

namespace windowtest
{
namespace
{
/** Rows of the editor's top compared when looking for it: the header, which no state changes. */
constexpr int bandRows = 36;

/** The largest mean difference per colour channel (0 to 255) at which the editor counts as found. */
constexpr double foundBelow = 6.0;

// The largest of the three per-channel gaps, so (10,20,30) against (40,25,30) gives 30; alpha is
// ignored.
int channelDifference (juce::Colour a, juce::Colour b)
{
    return std::max ({std::abs (a.getRed() - b.getRed()), std::abs (a.getGreen() - b.getGreen()),
                      std::abs (a.getBlue() - b.getBlue())});
}

/** The pixels of a picture that carry text or drawing: those that differ from its most common colour (the
    background) by at least half the largest difference in the picture, so that text in grey, white or
    yellow gives the same shape. */
std::vector<bool> inkOf (const juce::Image& picture)
{
    const juce::Image::BitmapData pixels (picture, juce::Image::BitmapData::readOnly);
    // Counted by packed ARGB; on a tie for most common, max_element keeps the first, which is the
    // lowest ARGB value.
    std::map<juce::uint32, int> counts;
    for (int y = 0; y < picture.getHeight(); ++y)
        for (int x = 0; x < picture.getWidth(); ++x)
            ++counts[pixels.getPixelColour (x, y).getARGB()];
    const auto background =
        juce::Colour (std::max_element (counts.begin(), counts.end(),
                                        [] (const auto& a, const auto& b) { return a.second < b.second; })
                          ->first);

    std::vector<int> differences;
    for (int y = 0; y < picture.getHeight(); ++y)
        for (int x = 0; x < picture.getWidth(); ++x)
            differences.push_back (channelDifference (pixels.getPixelColour (x, y), background));
    // The threshold is relative to this picture, so dim grey text and bright white text each mark
    // their full strokes.
    const int largest = differences.empty() ? 0 : *std::max_element (differences.begin(), differences.end());

    std::vector<bool> ink;
    for (const int difference : differences)
        ink.push_back (largest > 0 && difference * 2 >= largest);
    return ink;
}

// Intersection over union of two ink masks; only the common length is compared.
double overlap (const std::vector<bool>& a, const std::vector<bool>& b)
{
    std::size_t both = 0, either = 0;
    for (std::size_t i = 0; i < std::min (a.size(), b.size()); ++i)
    {
        both += a[i] && b[i];
        either += a[i] || b[i];
    }
    // Two blank masks count as a full match.
    return either == 0 ? 1.0 : static_cast<double> (both) / static_cast<double> (either);
}

// Depth-first and in child order, so the first component with the id wins, at any depth.
juce::Component* findById (juce::Component& parent, const juce::String& componentId)
{
    for (auto* child : parent.getChildren())
    {
        if (child->getComponentID() == componentId)
            return child;
        if (auto* inner = findById (*child, componentId))
            return inner;
    }
    return nullptr;
}

/** Sets what a Label or a Button shows; false for other components. */
bool setShownText (juce::Component& component, const juce::String& text)
{
    if (auto* label = dynamic_cast<juce::Label*> (&component))
        label->setText (text, juce::dontSendNotification);
    else if (auto* button = dynamic_cast<juce::Button*> (&component))
        button->setButtonText (text);
    else
        return false;
    // Both setters change only what is drawn; the Label's listeners are not notified.
    return true;
}

juce::String shownTextOf (juce::Component& component)
{
    if (auto* label = dynamic_cast<juce::Label*> (&component))
        return label->getText();
    if (auto* button = dynamic_cast<juce::Button*> (&component))
        return button->getButtonText();
    return {};
}
} // namespace

EditorReference::EditorReference()
{
    // A processor that never reaches a service: the reference is only looked at.
    OrvanepelkoAudioProcessor::Options options;
    options.serviceUrl = "https://127.0.0.1:1";
    processor = std::make_unique<OrvanepelkoAudioProcessor> (options);
    // The editor is owned here rather than by the processor, which is why the destructor tells the
    // processor before deleting it.
    editorComponent.reset (processor->createEditorIfNeeded());
    if (editorComponent == nullptr)
        throw std::runtime_error ("the processor made no editor");
}

EditorReference::~EditorReference()
{
    // The editor goes before the processor it was made from, and the processor learns of it first.
    processor->editorBeingDeleted (editorComponent.get());
    editorComponent.reset();
    processor.reset();
}

juce::Component* EditorReference::child (const juce::String& componentId) const
{
    return findById (*editorComponent, componentId);
}

juce::Rectangle<int> EditorReference::boundsOf (const juce::String& componentId) const
{
    if (auto* found = child (componentId))
        return editorComponent->getLocalArea (found, found->getLocalBounds());
    return {};
}

juce::Image EditorReference::render()
{
    // At scale 1 so one reference pixel maps to one screen pixel in the search.
    return editorComponent->createComponentSnapshot (editorComponent->getLocalBounds(), true, 1.0f);
}

std::optional<juce::Point<int>> EditorReference::locateIn (const juce::Image& windowPicture)
{
    const auto reference = render();
    const int width = reference.getWidth();
    // Only the header band is compared, but the whole editor height must still fit below each
    // tried top edge.
    const int rows = std::min (bandRows, reference.getHeight());
    if (! windowPicture.isValid() || windowPicture.getWidth() < width ||
        windowPicture.getHeight() < reference.getHeight())
        return std::nullopt;

    const juce::Image::BitmapData expected (reference, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData actual (windowPicture, juce::Image::BitmapData::readOnly);
    // Three channels per compared pixel: a 400-pixel-wide editor with 36 rows gives 43200, so a
    // match needs a best sum under 259200.
    const long long area = static_cast<long long> (width) * rows * 3;

    juce::Point<int> best;
    long long bestSum = std::numeric_limits<long long>::max();
    for (int top = 0; top <= windowPicture.getHeight() - reference.getHeight(); ++top)
        for (int left = 0; left <= windowPicture.getWidth() - width; ++left)
        {
            long long sum = 0;
            // A position is abandoned as soon as its running sum reaches the best so far, which
            // keeps the exhaustive search affordable.
            for (int y = 0; y < rows && sum < bestSum; ++y)
                for (int x = 0; x < width; ++x)
                {
                    const auto a = expected.getPixelColour (x, y);
                    const auto b = actual.getPixelColour (left + x, top + y);
                    sum += std::abs (a.getRed() - b.getRed()) + std::abs (a.getGreen() - b.getGreen()) +
                           std::abs (a.getBlue() - b.getBlue());
                }
            // Strictly smaller, so among equal sums the first position in row-major order stays.
            if (sum < bestSum)
                bestSum = sum, best = {left, top};
        }

    if (static_cast<double> (bestSum) / static_cast<double> (area) >= foundBelow)
        return std::nullopt;
    return best;
}

ShownText EditorReference::textShownBy (const juce::String& componentId, const juce::Image& windowPicture,
                                        juce::Point<int> editorOrigin,
                                        const std::vector<juce::String>& candidates)
{
    auto* component = child (componentId);
    const auto bounds = boundsOf (componentId);
    if (component == nullptr || bounds.isEmpty() || ! windowPicture.isValid())
        return {};

    // The component's bounds are in editor coordinates; adding the editor's origin places them in
    // the window picture.
    const auto seen = inkOf (windowPicture.getClippedImage (bounds + editorOrigin));
    const auto original = shownTextOf (*component);

    ShownText result;
    for (const auto& candidate : candidates)
    {
        // Fails on the first candidate when the component is neither Label nor Button, before any
        // text was changed.
        if (! setShownText (*component, candidate))
            return {};
        const double match =
            overlap (seen, inkOf (editorComponent->createComponentSnapshot (bounds, true, 1.0f)));
        // A tie with the best so far leaves the earlier candidate chosen and records the tie as
        // the runner-up.
        if (match > result.match)
        {
            result.runnerUp = result.match;
            result.match = match;
            result.text = candidate;
        }
        else
        {
            result.runnerUp = std::max (result.runnerUp, match);
        }
    }
    // Puts back what the component showed so later renders of the reference are unaffected.
    setShownText (*component, original);
    return result;
}

juce::Image loadPicture (const std::filesystem::path& png)
{
    return juce::ImageFileFormat::loadFrom (juce::File (png.string()));
}
} // namespace windowtest
