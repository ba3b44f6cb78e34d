#pragma once

#include <juce_core/juce_core.h>

#include <optional>

/** One remote ICE candidate as a listener's answer carries it. */
struct AnswerCandidate
{
    juce::String candidate;
    juce::String mid;
};

/** Reads one entry of an answer's candidate list: empty entries are skipped (nullopt); a plain line is the
    candidate for mid "audio"; a JSON object's non-empty "candidate" and "sdpMid" members replace the text
    and the mid; text that begins with "{" but is not such an object is taken as it stands. */
std::optional<AnswerCandidate> readAnswerCandidate (const juce::String& entry);
