#include "signalling/SignalingThread.h"

#include "core/Log.h"
#include "signalling/SignalingCore.h"

SignalingThread::SignalingThread (SignalingCore& coreToServe)
    : juce::Thread ("SignalingHTTP"), core (coreToServe)
{
}

SignalingThread::~SignalingThread()
{
    // Never stopThread() with a time-out: JUCE kills a thread that misses it, which would leave the queue
    // mutex or a libcurl handle in an undefined state. A request in flight ends by its own time-out.
    signalThreadShouldExit();
    waitForThreadToExit (-1);
}

void SignalingThread::run()
{
    logMessage ("SignalingThread started");

    SignalingJob job;
    while (! threadShouldExit() && core.takeNextJob (job))
    {
        core.runJob (job);
        core.finishJob();
    }
}
