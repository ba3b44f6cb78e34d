#pragma once

#include "core/PluginProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>

/** The plug-in window. For now it names the product and shows the stream meter's peak readout. */
class OrvanepelkoAudioProcessorEditor : public juce::AudioProcessorEditor, private juce::Timer
{
public:
    explicit OrvanepelkoAudioProcessorEditor (OrvanepelkoAudioProcessor& processor);
    ~OrvanepelkoAudioProcessorEditor() override;

    void paint (juce::Graphics& g) override;

private:
    void timerCallback() override;

    OrvanepelkoAudioProcessor& processor;
    float shownPeak = 0.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OrvanepelkoAudioProcessorEditor)
};
