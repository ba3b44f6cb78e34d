#pragma once

#include "core/PluginProcessor.h"
#include "harness/MessageLoop.h"
#include "harness/ScriptedServer.h"
#include "harness/TestCertificates.h"
#include "support/ProcessorFolder.h"
#include "ui/SettingsPanel.h"

#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>

namespace paneltest
{
constexpr const char* studio = "5tud10-1d";

/** A processor with its own lock and studio-id folder, talking to a test server. */
struct ProcessorFactory
{
    ManualClock clock{5'000'000'000, 1'800'000'000'000};
    juce::TemporaryFile folder;

    ProcessorFactory() { folder.getFile().createDirectory(); }
    ~ProcessorFactory() { folder.getFile().deleteRecursively(); }

    /** caFile: the authority that signs the server's certificate (HTTPS servers only). */
    std::unique_ptr<OrvanepelkoAudioProcessor> make (const std::string& serviceUrl,
                                                     const juce::String& caFile = {})
    {
        OrvanepelkoAudioProcessor::Options options;
        options.clock = &clock;
        options.engine.clock = &clock;
        options.engine.startEncodingThread = false;
        options.serviceUrl = serviceUrl;
        options.signalling.transport.caFile = caFile;
        options.webrtc.clock = &clock;
        options.webrtc.stunHost = "127.0.0.1";

        testsupport::keepProcessorFilesIn (options, folder.getFile(), &clock);

        folder.getFile().getChildFile ("studio_id.txt").replaceWithText (studio);
        return std::make_unique<OrvanepelkoAudioProcessor> (options);
    }
};

/** A child of the panel (or of its overlays) by its component ID; fails the test when it is missing. */
template <typename ComponentType = juce::Component>
ComponentType& child (juce::Component& parent, const juce::String& id)
{
    auto* found = dynamic_cast<ComponentType*> (parent.findChildWithID (id));
    if (found == nullptr)
        throw std::runtime_error (("no child " + id).toStdString());
    return *found;
}

/** A click as the button would get it from the mouse: the click message is delivered before returning. */
inline void click (MessageLoop& loop, juce::Button& button)
{
    button.triggerClick();
    loop.deliverPending();
}

/** A mouse press at a point of the component, as the mouse would deliver it. */
inline void pressAt (juce::Component& component, juce::Point<float> position)
{
    const auto now = juce::Time::getCurrentTime();
    const juce::MouseEvent event (juce::Desktop::getInstance().getMainMouseSource(), position, {}, 1.0f, 0.0f,
                                  0.0f, 0.0f, 0.0f, &component, &component, now, position, now, 1, false);
    component.mouseDown (event);
}

/** The colour of one pixel of the component as it draws itself. */
inline juce::Colour pixelAt (juce::Component& component, int x, int y)
{
    const auto image = component.createComponentSnapshot (component.getLocalBounds(), true, 1.0f);
    return image.getPixelAt (x, y);
}

/** True when two colours differ by at most a small rounding step in every channel. */
inline bool near (juce::Colour a, juce::Colour b, int tolerance = 3)
{
    return std::abs (a.getRed() - b.getRed()) <= tolerance &&
           std::abs (a.getGreen() - b.getGreen()) <= tolerance &&
           std::abs (a.getBlue() - b.getBlue()) <= tolerance;
}
} // namespace paneltest
