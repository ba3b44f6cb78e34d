#include "core/PluginState.h"

#include <gtest/gtest.h>

TEST (PluginState, RoundTripsThroughItsElement)
{
    PluginState saved;
    saved.streaming = true;
    saved.encoderBitrate = 320000;
    saved.jitterBufferMs = 350;
    saved.reconnectBeep = true;
    saved.streamingGainDb = -6.0;
    saved.stateTimestamp = 1'800'000'000'123;
    saved.studioId = "0a1b2c3d-0000-4000-8000-00000000abcd";

    const auto xml = saved.toXml();
    EXPECT_EQ (xml->getTagName(), "OrvanePelkoState");
    const juce::StringArray expectedOrder{"streaming",     "encoderBitrate",  "jitterBufferMs",
                                          "reconnectBeep", "streamingGainDb", "stateTimestamp",
                                          "studioId"};
    ASSERT_EQ (xml->getNumAttributes(), expectedOrder.size());
    for (int i = 0; i < expectedOrder.size(); ++i)
        EXPECT_EQ (xml->getAttributeName (i), expectedOrder[i]);

    const auto restored = PluginState::fromXml (juce::parseXML (xml->toString()).get());
    ASSERT_TRUE (restored.has_value());
    EXPECT_TRUE (restored->streaming);
    EXPECT_EQ (restored->encoderBitrate, 320000);
    EXPECT_EQ (restored->jitterBufferMs, 350);
    EXPECT_TRUE (restored->reconnectBeep);
    EXPECT_DOUBLE_EQ (restored->streamingGainDb, -6.0);
    EXPECT_EQ (restored->stateTimestamp, saved.stateTimestamp);
    EXPECT_EQ (restored->studioId, saved.studioId);
}

TEST (PluginState, MissingOrOddAttributesTakeSafeValues)
{
    struct Case
    {
        const char* xml;
        double expectedGain;
    };
    const Case cases[] = {
        {"<OrvanePelkoState/>", 0.0},
        {"<OrvanePelkoState streamingGainDb=\"-100\"/>", -60.0},
        {"<OrvanePelkoState streamingGainDb=\"20\"/>", 12.0},
        {"<OrvanePelkoState streamingGainDb=\"nan\"/>", 0.0},
        {"<OrvanePelkoState streamingGainDb=\"inf\"/>", 0.0},
    };
    for (const auto& c : cases)
    {
        const auto state = PluginState::fromXml (juce::parseXML (c.xml).get());
        ASSERT_TRUE (state.has_value()) << c.xml;
        EXPECT_DOUBLE_EQ (state->streamingGainDb, c.expectedGain) << c.xml;
        EXPECT_EQ (state->encoderBitrate, 256000);
        EXPECT_EQ (state->stateTimestamp, 0);
        EXPECT_TRUE (state->studioId.isEmpty());
    }

    EXPECT_FALSE (
        PluginState::fromXml (juce::parseXML ("<OtherPluginState streaming=\"1\"/>").get()).has_value());
    EXPECT_FALSE (PluginState::fromXml (nullptr).has_value());
}

TEST (PluginState, AMoveIsAStreamingStateAtMostThreeSecondsOld)
{
    constexpr std::int64_t now = 1'800'000'000'000;
    struct Case
    {
        bool streaming;
        std::int64_t timestamp;
        bool move;
    };
    const Case cases[] = {
        {true, now - 500, true},   {true, now - 2999, true}, {true, now - 3000, false},
        {true, now + 1000, false}, {true, 0, false},         {false, now - 500, false},
    };
    for (const auto& c : cases)
    {
        PluginState state;
        state.streaming = c.streaming;
        state.stateTimestamp = c.timestamp;
        EXPECT_EQ (state.indicatesMove (now), c.move) << c.streaming << " " << now - c.timestamp;
    }
}
