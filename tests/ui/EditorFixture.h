/*
 * Gives each window test a processor wired to a scripted HTTP service, an editor on that
 * processor, and helpers that find children by component ID, read their text and colours, run the
 * editor's timer by hand and drain the message queue. GuiEnvironment brings up the X display and
 * JUCE's GUI once for the whole run. EditorFixture::SetUp then writes the studio id into a fresh
 * folder and routes the token, update and delete endpoints. makeProcessor and openEditor build the
 * processor and then the window, routing a default empty listener poll unless a test called
 * routePolls first. TearDown destroys the editor before it stops and destroys the processor,
 * delivering queued messages between those steps.
 */
#pragma once

#include "core/PluginProcessor.h"
#include "harness/MessageLoop.h"
#include "harness/ScriptedServer.h"
#include "support/ProcessorFolder.h"
#include "support/VirtualDisplay.h"
#include "ui/PluginEditor.h"

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <unistd.h>

/** The window tests' X display and JUCE's GUI singletons, made once for the whole program. */
class GuiEnvironment : public ::testing::Environment
{
public:
    /* The display is created before JUCE's GUI is initialised, so the GUI has a display when it
       starts. The test thread is then made the message thread, so the helpers can dispatch
       messages and call components directly. */
    void SetUp() override
    {
        display = std::make_unique<testsupport::VirtualDisplay>();
        juce::initialiseJuce_GUI();
        juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
    }

    /* JUCE is shut down before the display goes away, the reverse of SetUp's order. */
    void TearDown() override
    {
        juce::shutdownJuce_GUI();
        display.reset();
    }

private:
    std::unique_ptr<testsupport::VirtualDisplay> display;
};

/** A processor against a scripted listening service that answers a quiet session, and the window on it. */
class EditorFixture : public ::testing::Test
{
public:
    /* This id goes into studio_id.txt and into every session path the scripted server answers. The
       expected listen link also ends with it. */
    static constexpr const char* studio = "0c5a3f1e-7b2d-4c8e-9a61-2f4b8d0e6c3a";

    /* Each test gets its own folder holding studio_id.txt, with the token, update and
       session-delete requests each answered 200. The listener poll is left to routePolls or
       makeProcessor, so a test can choose those replies. */
    void SetUp() override
    {
        folder.getFile().createDirectory();
        folder.getFile().getChildFile ("studio_id.txt").replaceWithText (studio);
        server.route ("POST", "/session/control-token",
                      std::vector<Reply>{Reply (200, "{\"token\": \"tok-1\"}")});
        server.route ("POST", "/session/update", std::vector<Reply>{Reply (200, "{}")});
        server.route ("DELETE", std::string ("/session/") + studio, std::vector<Reply>{Reply (200, "{}")});
    }

    void TearDown() override
    {
        /* The editor is built on the processor, so it goes first. The stream is stopped and its
           queued messages delivered before the processor is destroyed. Messages are delivered once
           more afterwards. */
        editor.reset();
        /* A test may never have made a processor. */
        if (processor != nullptr)
            processor->stopStreaming (1, false);
        deliverPending();
        processor.reset();
        deliverPending();
        folder.getFile().deleteRecursively();
    }

    /** Answers every listener poll with the given reply. */
    void routePolls (std::vector<Reply> replies)
    {
        /* Marks the poll as routed, so makeProcessor leaves these replies in place. */
        pollsRouted = true;
        server.route ("GET", std::string ("/session/") + studio, std::move (replies));
    }

    OrvanepelkoAudioProcessor& makeProcessor()
    {
        /* Without a routed poll, every listener poll gets an empty table. Calling this twice
           replaces the first processor. */
        if (! pollsRouted)
            routePolls ({Reply (200, "{\"listeners\": {}}")});
        processor = std::make_unique<OrvanepelkoAudioProcessor> (processorOptions());
        /* Prepares the processor as a stereo host at 48 kHz with 512-sample blocks would. */
        processor->setPlayConfigDetails (2, 2, 48000.0, 512);
        processor->prepareToPlay (48000.0, 512);
        return *processor;
    }

    /** Options of a processor on the scripted service, with its lock and studio id in the test's folder. */
    OrvanepelkoAudioProcessor::Options processorOptions()
    {
        OrvanepelkoAudioProcessor::Options options;
        /* Turns off the engine's encoding thread and points the service at the scripted server and
           the STUN host at 127.0.0.1. */
        options.engine.startEncodingThread = false;
        options.serviceUrl = server.baseUrl();
        options.webrtc.stunHost = "127.0.0.1";

        /* A second processor built from these options shares this folder with the first one. */
        testsupport::keepProcessorFilesIn (options, folder.getFile());
        return options;
    }

    OrvanepelkoAudioProcessorEditor& openEditor()
    {
        /* If the test has not made a processor, one is made with the default poll reply. */
        if (processor == nullptr)
            makeProcessor();
        editor = std::make_unique<OrvanepelkoAudioProcessorEditor> (*processor);
        return *editor;
    }

    /** A streaming session with one connected listener, as the transport reports it. */
    void goLive()
    {
        /* Starting moves the processor to state 1, which the window shows as waiting for
           listeners. A transport report of connection state 2 moves it to state 2, shown as Live.
           A failed assert records the failure and leaves goLive, printing the status text. */
        processor->startStreaming();
        ASSERT_EQ (processor->getStreamingState(), 1) << processor->getStatusText();
        processor->getWebRTCManager().onConnectionStateChanged (2);
        ASSERT_EQ (processor->getStreamingState(), 2);
        /* Delivers the state messages the change queued, so the window has seen them before the
           test looks. */
        deliverPending();
    }

    template <typename ComponentType = juce::Component> ComponentType& child (const juce::String& id)
    {
        /* Searches only the editor's direct children and casts the match to the asked type. A
           missing child, or one of another type, throws and fails the test with the id. */
        auto* found = dynamic_cast<ComponentType*> (editor->findChildWithID (id));
        if (found == nullptr)
            throw std::runtime_error ("no child " + id.toStdString());
        return *found;
    }

    /* Reads a label's text, a button's caption, or else a text editor's contents. An id that is
       none of these throws as in child. */
    juce::String text (const juce::String& id)
    {
        if (auto* label = dynamic_cast<juce::Label*> (editor->findChildWithID (id)))
            return label->getText();
        if (auto* button = dynamic_cast<juce::Button*> (editor->findChildWithID (id)))
            return button->getButtonText();
        return child<juce::TextEditor> (id).getText();
    }

    juce::Colour textColour (const juce::String& id)
    {
        /* Only labels are read; the colour is whatever findColour resolves for the label's text. */
        return child<juce::Label> (id).findColour (juce::Label::textColourId);
    }

    void tick (int count = 1)
    {
        /* Calls the editor's timer callback directly, so each tick is one timer step with no
           waiting. Tests count holds and animations in these steps. */
        for (int i = 0; i < count; ++i)
            editor->timerCallback();
    }

    /* Renders at scale 1, so pixel coordinates match the editor's own coordinates. */
    juce::Image snapshot() { return editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f); }

    /** Keeps a rendering of the window beside the test program, for a person to look at. */
    void keepSnapshot (const juce::String& name)
    {
        /* Writes into window-snapshots under the working directory; this local folder hides the
           member of the same name. */
        const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile ("window-snapshots");
        folder.createDirectory();
        auto file = folder.getChildFile (name + ".png");
        /* FileOutputStream appends to an existing file, so the old image is deleted first. */
        file.deleteFile();
        juce::FileOutputStream out (file);
        juce::PNGImageFormat().writeImageToStream (snapshot(), out);
    }

    void click (const juce::String& id)
    {
        /* Clicks through the button's own path, then delivers what the click queued, so the
           window's reaction is visible on return. */
        child<juce::Button> (id).triggerClick();
        deliverPending();
    }

    /** Lets a clicked button's pressed flash end. */
    static void settle()
    {
        /* The condition never holds, so this always runs for the full 150 ms. */
        pumpUntil ([] { return false; }, 150);
    }

    static void deliverPending()
    {
        /* Dispatches without blocking until nothing is queued. Messages posted during dispatch are
           delivered in the same loop. */
        while (juce::dispatchNextMessageOnSystemQueue (true))
        {
        }
    }

    static bool pumpUntil (const std::function<bool()>& done, int timeoutMs)
    {
        /* done is checked before each round, so a condition that already holds returns at once
           without delivering anything. Each round drains the queue and then sleeps 5 ms, giving
           other threads time to post their results. */
        const auto deadline = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);
        while (! done())
        {
            if (juce::Time::getMillisecondCounter() > deadline)
                return false;
            deliverPending();
            juce::Thread::sleep (5);
        }
        return true;
    }

    /* SetUp makes this unique temporary path into a directory, and TearDown deletes it. */
    juce::TemporaryFile folder;
    ScriptedServer server;
    /* Set by routePolls; makeProcessor routes its default poll only while this is false. */
    bool pollsRouted = false;
    /* Members are destroyed in reverse order, so the editor and then the processor go before the
       scripted server. */
    std::unique_ptr<OrvanepelkoAudioProcessor> processor;
    std::unique_ptr<OrvanepelkoAudioProcessorEditor> editor;
};
