#include "ui/PluginEditor.h"

OrvanepelkoAudioProcessorEditor::OrvanepelkoAudioProcessorEditor (OrvanepelkoAudioProcessor& p)
    : AudioProcessorEditor (p), processor (p)
{
    setSize (420, 160);
    startTimerHz (15);
}

OrvanepelkoAudioProcessorEditor::~OrvanepelkoAudioProcessorEditor()
{
    stopTimer();
}

void OrvanepelkoAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff16181d));
    g.setColour (juce::Colours::white);
    g.setFont (juce::Font (22.0f, juce::Font::bold));
    g.drawText ("Orvane Pelko", getLocalBounds().removeFromTop (70), juce::Justification::centred);

    g.setFont (juce::Font (14.0f, juce::Font::plain));
    const auto peakDb = juce::Decibels::gainToDecibels (shownPeak, -60.0f);
    g.drawText ("Stream peak: " + juce::String (peakDb, 1) + " dB",
                getLocalBounds().withTrimmedTop (70).removeFromTop (30), juce::Justification::centred);
}

void OrvanepelkoAudioProcessorEditor::timerCallback()
{
    const auto peak = std::max (processor.getPeakLeft(), processor.getPeakRight());
    if (peak != shownPeak)
    {
        shownPeak = peak;
        repaint();
    }
}
