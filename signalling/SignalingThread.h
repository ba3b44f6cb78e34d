#pragma once

#include <juce_core/juce_core.h>

class SignalingCore;

/** The worker "SignalingHTTP": takes jobs from its core's queue, a poll job before any other, and runs
    them one at a time. */
class SignalingThread final : public juce::Thread
{
public:
    explicit SignalingThread (SignalingCore& core);

    /** Waits for run() to return: the owner asks the thread to exit before destroying it, and the thread may
        still be finishing a request. */
    ~SignalingThread() override;

    void run() override;

private:
    SignalingCore& core;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SignalingThread)
};
