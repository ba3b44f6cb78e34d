#pragma once

// The plug-in window built inside the test process on a processor of its own: the reference the real window
// is read against. Its children give the click positions (every child carries its member name as component
// ID), and its rendering, with a child made to show a candidate text, tells which text the real window shows.

#include "core/PluginProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace windowtest
{
/** Which of several texts a child of the real window shows, and how closely the best one matched (the
    overlap of the text's pixels, 0 to 1). */
struct ShownText
{
    juce::String text;
    double match = 0.0;
    double runnerUp = 0.0;
};

class EditorReference
{
public:
    /** Needs the JUCE GUI initialised on the calling thread (the message thread) and a display. */
    EditorReference();
    ~EditorReference();

    juce::AudioProcessorEditor& editor() { return *editorComponent; }
    /** The reference's own processor, to put the reference window into the state the real one is in. */
    OrvanepelkoAudioProcessor& audioProcessor() { return *processor; }

    /** The child with this component ID, or nullptr. */
    juce::Component* child (const juce::String& componentId) const;

    /** The child's bounds in the editor's coordinates; empty when there is no such child. */
    juce::Rectangle<int> boundsOf (const juce::String& componentId) const;

    /** The idle window as the editor paints it. */
    juce::Image render();

    /** Where the editor's top-left corner sits in a picture of the whole top-level window, found by matching
        the editor's static top band (header, title) against the picture; nothing when no place matches. */
    std::optional<juce::Point<int>> locateIn (const juce::Image& windowPicture);

    /** Which of the candidate texts the child (a Label or a Button) shows in the editor's part of the real
        window's picture. Colours vary with state, so the texts are compared by the shape of their pixels. */
    ShownText textShownBy (const juce::String& componentId, const juce::Image& windowPicture,
                           juce::Point<int> editorOrigin, const std::vector<juce::String>& candidates);

private:
    std::unique_ptr<OrvanepelkoAudioProcessor> processor;
    std::unique_ptr<juce::AudioProcessorEditor> editorComponent;
};

/** A PNG read from disk (an invalid image when it cannot be read). */
juce::Image loadPicture (const std::filesystem::path& png);
} // namespace windowtest
