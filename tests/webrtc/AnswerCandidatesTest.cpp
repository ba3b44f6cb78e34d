#include "webrtc/AnswerCandidates.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

namespace
{
struct CandidateEntryCase
{
    const char* entry;
    std::optional<std::pair<const char*, const char*>> read; // candidate text and mid
};

TEST (AnswerCandidates, EntriesAreReadAsTheListeningServiceDeliversThem)
{
    const std::vector<CandidateEntryCase> cases{
        {"", std::nullopt},
        {"candidate:1 1 UDP 1 10.0.0.1 5000 typ host",
         {{"candidate:1 1 UDP 1 10.0.0.1 5000 typ host", "audio"}}},
        {R"({"candidate":"candidate:2 1 UDP 1 10.0.0.2 5000 typ host","sdpMid":"0"})",
         {{"candidate:2 1 UDP 1 10.0.0.2 5000 typ host", "0"}}},
        {R"({"candidate":"candidate:3 1 UDP 1 10.0.0.3 5000 typ host"})",
         {{"candidate:3 1 UDP 1 10.0.0.3 5000 typ host", "audio"}}},
        {R"({"candidate":"","sdpMid":"x"})", {{R"({"candidate":"","sdpMid":"x"})", "x"}}},
        {"{broken", {{"{broken", "audio"}}},
    };
    for (const auto& entry : cases)
    {
        const auto read = readAnswerCandidate (entry.entry);
        ASSERT_EQ (read.has_value(), entry.read.has_value()) << entry.entry;
        if (read)
        {
            EXPECT_EQ (read->candidate, juce::String (entry.read->first)) << entry.entry;
            EXPECT_EQ (read->mid, juce::String (entry.read->second)) << entry.entry;
        }
    }
}
} // namespace
