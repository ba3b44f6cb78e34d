// What the open plug-in window costs while streaming, against the real-time budget it runs in, with moving
// levels fed through the processor and everything painted in JUCE's software renderer:
//  - one timer tick with the repaints a live tick asks for: the meter and the status dot on every tick, the
//    peak readout on every third tick (when the held value moves), the blinking mute button on every 18th;
//    labels whose text stays the same are not repainted;
//  - a full repaint of the 500 x 330 window;
// each reported in microseconds and as the share of one core that 30 of them a second take.

#include "core/PluginProcessor.h"
#include "support/VirtualDisplay.h"
#include "ui/PluginEditor.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace
{
constexpr double ticksPerSecond = 1000.0 / OrvanepelkoAudioProcessorEditor::timerIntervalMs;

/** A processor fed with a moving level, and the window on it. */
struct LiveWindow
{
    LiveWindow()
    {
        OrvanepelkoAudioProcessor::Options options;
        options.engine.startEncodingThread = false;
        options.serviceUrl = "https://127.0.0.1:9";
        processor = std::make_unique<OrvanepelkoAudioProcessor> (options);
        processor->setPlayConfigDetails (2, 2, 48000.0, 512);
        processor->prepareToPlay (48000.0, 512);
        editor = std::make_unique<OrvanepelkoAudioProcessorEditor> (*processor);
        block.setSize (2, 512);
    }

    ~LiveWindow()
    {
        editor.reset();
        processor.reset();
    }

    void feed (int blockIndex)
    {
        const auto level = 0.2f + 0.7f * static_cast<float> (std::abs (std::sin (blockIndex * 0.05)));
        for (int channel = 0; channel < 2; ++channel)
            juce::FloatVectorOperations::fill (block.getWritePointer (channel), level, block.getNumSamples());
        processor->processBlock (block, midi);
    }

    juce::Rectangle<int> boundsOf (const char* id) const { return editor->findChildWithID (id)->getBounds(); }

    /** What the window's peer would paint after tick number n. */
    juce::RectangleList<int> repaintsOfTick (int n) const
    {
        juce::RectangleList<int> areas (boundsOf ("meter"));
        areas.add ({15, 39, 18, 18}); // the status dot and its margin
        if (n % 3 == 0)
            areas.add (boundsOf ("peakLabel"));
        if (n % 18 == 0)
            areas.add (boundsOf ("muteButton"));
        return areas;
    }

    void paint (juce::Image& image, const juce::RectangleList<int>* areas)
    {
        juce::Graphics g (image);
        if (areas != nullptr)
            g.reduceClipRegion (*areas);
        editor->paintEntireComponent (g, true);
    }

    std::unique_ptr<OrvanepelkoAudioProcessor> processor;
    std::unique_ptr<OrvanepelkoAudioProcessorEditor> editor;
    juce::AudioBuffer<float> block;
    juce::MidiBuffer midi;
};

void reportCoreShare (benchmark::State& state, double seconds)
{
    const double microseconds = seconds / static_cast<double> (state.iterations()) * 1e6;
    state.counters["us_each"] = microseconds;
    state.counters["core_share_at_30Hz"] = microseconds * 1e-6 * ticksPerSecond;
}

void BM_TimerTickWithRepaints (benchmark::State& state)
{
    LiveWindow window;
    juce::Image image (juce::Image::ARGB, 500, 330, true, juce::SoftwareImageType());
    int tick = 0;
    double seconds = 0.0;
    for (auto _ : state)
    {
        window.feed (tick);
        const auto start = std::chrono::steady_clock::now();
        window.editor->timerCallback();
        const auto areas = window.repaintsOfTick (++tick);
        window.paint (image, &areas);
        seconds += std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    }
    reportCoreShare (state, seconds);
}
BENCHMARK (BM_TimerTickWithRepaints)->Unit (benchmark::kMicrosecond);

void BM_FullRepaint (benchmark::State& state)
{
    LiveWindow window;
    juce::Image image (juce::Image::ARGB, 500, 330, true, juce::SoftwareImageType());
    window.feed (0);
    window.editor->timerCallback();
    double seconds = 0.0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        window.paint (image, nullptr);
        seconds += std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    }
    reportCoreShare (state, seconds);
}
BENCHMARK (BM_FullRepaint)->Unit (benchmark::kMicrosecond);
} // namespace

int main (int argc, char** argv)
{
    std::unique_ptr<testsupport::VirtualDisplay> display;
    if (std::getenv ("DISPLAY") == nullptr)
        display = std::make_unique<testsupport::VirtualDisplay>();
    const juce::ScopedJuceInitialiser_GUI gui;

    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
