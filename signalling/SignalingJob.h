#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

/** What a queued job does; the numbers appear in the log. */
enum JobKind : std::int32_t
{
    pollForAnswer = 3,
    uploadListenerOffer = 7,
    deleteListener = 8,
    pauseSession = 9,
    resumeSession = 10,
    updateSessionBuffer = 12
};

/** The name the log gives a job kind; "?" for a number without a handler. */
const char* jobKindName (std::int32_t kind);

/** One unit of work for the signalling thread, copied into and out of the queue. Which fields a kind uses
    is listed with the queueing operations of SignalingClient. */
struct SignalingJob
{
    std::int32_t kind = 0;
    juce::String id;
    juce::String detail;
    juce::String payload;
    juce::StringArray candidates;
    /** Listener jitter-buffer length in milliseconds. */
    std::int32_t bufferMs = 200;
};
