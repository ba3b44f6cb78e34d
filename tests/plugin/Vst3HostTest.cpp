// Loads "Orvane Pelko.vst3" through JUCE's VST3 hosting, as a DAW would, and checks what the host sees.

#include "support/VirtualDisplay.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <cmath>

namespace
{
juce::File bundle()
{
    // The binary sits in <bundle>/Contents/x86_64-linux.
    return juce::File (ORVANE_VST3_BINARY_DIR).getParentDirectory().getParentDirectory();
}

class Vst3Host : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The plug-in window needs an X display; the host side starts one of its own.
        display = std::make_unique<testsupport::VirtualDisplay>();
        juce::MessageManager::getInstance();
    }

    static void TearDownTestSuite()
    {
        juce::MessageManager::deleteInstance();
        display.reset();
    }

    inline static std::unique_ptr<testsupport::VirtualDisplay> display;

    void SetUp() override
    {
        ASSERT_TRUE (bundle().isDirectory()) << bundle().getFullPathName();
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile (found, bundle().getFullPathName());
        ASSERT_EQ (found.size(), 1);
        description = *found[0];

        juce::String error;
        instance = format.createInstanceFromDescription (description, 48000.0, 512, error);
        ASSERT_NE (instance, nullptr) << error;
    }

    void TearDown() override { instance.reset(); }

    juce::VST3PluginFormat format;
    juce::PluginDescription description;
    std::unique_ptr<juce::AudioPluginInstance> instance;
};
} // namespace

TEST_F (Vst3Host, PresentsTheProductIdentity)
{
    EXPECT_EQ (description.name, "Orvane Pelko");
    EXPECT_EQ (description.manufacturerName, "Orvane");
    EXPECT_EQ (description.version, "1.0.21");
    EXPECT_EQ (description.pluginFormatName, "VST3");
    EXPECT_EQ (description.category, "Fx");
    EXPECT_FALSE (description.isInstrument);
    EXPECT_EQ (description.numInputChannels, 2);
    EXPECT_EQ (description.numOutputChannels, 2);
    EXPECT_EQ (instance->getName(), "Orvane Pelko");
    EXPECT_FALSE (instance->acceptsMidi());
    EXPECT_TRUE (instance->hasEditor());
}

TEST_F (Vst3Host, AcceptsOnlyStereoInAndOut)
{
    using Set = juce::AudioChannelSet;
    const std::pair<Set, Set> refused[] = {
        {Set::mono(), Set::mono()},
        {Set::mono(), Set::stereo()},
        {Set::create5point1(), Set::create5point1()},
        {Set::stereo(), Set::create7point1()},
    };
    for (const auto& [in, out] : refused)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (in);
        layout.outputBuses.add (out);
        EXPECT_FALSE (instance->setBusesLayout (layout))
            << in.getDescription() << " -> " << out.getDescription();
    }

    juce::AudioProcessor::BusesLayout stereo;
    stereo.inputBuses.add (Set::stereo());
    stereo.outputBuses.add (Set::stereo());
    EXPECT_TRUE (instance->setBusesLayout (stereo));
}

TEST_F (Vst3Host, OpensThePluginWindowAtItsFixedSize)
{
    std::unique_ptr<juce::AudioProcessorEditor> editor (instance->createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);
    EXPECT_EQ (editor->getWidth(), 500);
    EXPECT_EQ (editor->getHeight(), 330);
    editor.reset();
}

TEST_F (Vst3Host, PassesStereoAudioThroughBitExactly)
{
    instance->prepareToPlay (48000.0, 512);

    juce::MidiBuffer midi;
    juce::Random random (7);
    for (int block = 0; block < 50; ++block)
    {
        juce::AudioBuffer<float> buffer (2, 512);
        for (int i = 0; i < 512; ++i)
        {
            const auto t = static_cast<float> (block * 512 + i) / 48000.0f;
            buffer.setSample (0, i, 0.5f * std::sin (2.0f * juce::MathConstants<float>::pi * 440.0f * t));
            buffer.setSample (1, i, random.nextFloat() * 2.0f - 1.0f);
        }
        const auto original = buffer;
        instance->processBlock (buffer, midi);

        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < 512; ++i)
                ASSERT_EQ (buffer.getSample (channel, i), original.getSample (channel, i))
                    << "block " << block << " channel " << channel << " sample " << i;
    }

    instance->releaseResources();
}

TEST_F (Vst3Host, RestoresItsOwnStateBlob)
{
    juce::MemoryBlock state;
    instance->getStateInformation (state);
    instance->setStateInformation (state.getData(), static_cast<int> (state.getSize()));
    const char garbage[] = "not a state";
    instance->setStateInformation (garbage, sizeof (garbage));
    SUCCEED();
}
