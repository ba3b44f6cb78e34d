#pragma once

#include <functional>

/** Where the WebRTC manager sends the work that must run on the message thread: the second stage of an
    admission, a listener's removal, the connection-state notification and the delayed purge of closed
    peers. The plug-in uses the JUCE message thread; tests substitute a queue they run themselves, so that a
    1000 ms delay costs no real time. */
class MessageThreadPoster
{
public:
    virtual ~MessageThreadPoster() = default;

    /** Runs the task on the message thread as soon as possible. Callable from any thread. */
    virtual void post (std::function<void()> task) = 0;

    /** Runs the task on the message thread once the delay has passed. */
    virtual void postAfter (int delayMs, std::function<void()> task) = 0;

    /** The JUCE message thread (MessageManager::callAsync, and one-shot timers that JUCE deletes at shutdown
        when they have not fired by then). */
    static MessageThreadPoster& juceMessageThread();
};
