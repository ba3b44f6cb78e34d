#pragma once

#include <juce_events/juce_events.h>

#include <functional>

namespace juce
{
// JUCE's Linux message loop step (juce_linux_Messaging.cpp). MessageManager::runDispatchLoopUntil needs
// modal loops, which the plug-in build leaves off, so tests drive the queue with this directly.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

/** Makes the test's thread the JUCE message thread for the object's lifetime, without a GUI: posted
    callbacks wait in the queue until the test pumps it. */
class MessageLoop
{
public:
    MessageLoop() { juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread(); }
    /** Ends JUCE's singletons with the loop, its timer thread among them, as the plug-in's host does: left
        running, that thread would still take its lock while the process's static objects are destroyed. */
    ~MessageLoop()
    {
        juce::DeletedAtShutdown::deleteAll();
        juce::MessageManager::deleteInstance();
    }

    /** Delivers every message that is already queued. */
    void deliverPending()
    {
        while (juce::dispatchNextMessageOnSystemQueue (true))
        {
        }
    }

    /** Delivers messages for the given real time. */
    void pumpFor (int milliseconds)
    {
        pumpUntil ([] { return false; }, milliseconds);
    }

    /** Delivers messages until the condition holds (checked between messages) or the time is up. */
    bool pumpUntil (const std::function<bool()>& done, int timeoutMs = 5000)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);
        for (;;)
        {
            deliverPending();
            if (done())
                return true;
            if (juce::Time::getMillisecondCounter() > deadline)
                return false;
            juce::Thread::sleep (1);
        }
    }

    JUCE_DECLARE_NON_COPYABLE (MessageLoop)
};
