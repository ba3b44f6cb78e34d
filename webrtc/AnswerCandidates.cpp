/*
 * Turns one answer entry into a candidate, starting from the raw text with mid "audio"; e.g.
 * {"candidate":"c1"} gives c1 with mid "audio".
 */
#include "webrtc/AnswerCandidates.h"

std::optional<AnswerCandidate> readAnswerCandidate (const juce::String& entry)
{
    if (entry.isEmpty())
        return std::nullopt;

    AnswerCandidate read{entry, "audio"};
    juce::var parsed;
    if (entry.startsWith ("{") && juce::JSON::parse (entry, parsed).wasOk())
    {
        const auto candidate = parsed.getProperty ("candidate", {}).toString();
        const auto mid = parsed.getProperty ("sdpMid", {}).toString();
        if (candidate.isNotEmpty())
            read.candidate = candidate;
        if (mid.isNotEmpty())
            read.mid = mid;
    }
    return read;
}
