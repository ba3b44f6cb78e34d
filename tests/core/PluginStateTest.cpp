/*
 * Checks how the plug-in's saved state is written to and read from an XML element and from the
 * binary blob that hosts hand back. It covers attribute names and order, defaults and clamping for
 * missing or out-of-range values, and refusal of foreign or damaged input. It also covers the rule
 * that decides whether a state marks a move, and the reading of very long values. fromXml and
 * fromBlob return an empty optional for anything they refuse. blobWithText builds blobs by hand so
 * the header and the text can be damaged separately.
 */
#include "core/PluginState.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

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
    // The key is 64 characters of one repeated letter.
    saved.studioKey = juce::String (std::string (64, 'a'));

    const auto xml = saved.toXml();
    EXPECT_EQ (xml->getTagName(), "OrvanePelkoState");
    // toXml writes every field as an attribute in this fixed order, and the loop compares the
    // names by index.
    const juce::StringArray expectedOrder{"streaming",     "encoderBitrate",  "jitterBufferMs",
                                          "reconnectBeep", "streamingGainDb", "stateTimestamp",
                                          "studioId",      "studioKey"};
    ASSERT_EQ (xml->getNumAttributes(), expectedOrder.size());
    for (int i = 0; i < expectedOrder.size(); ++i)
        EXPECT_EQ (xml->getAttributeName (i), expectedOrder[i]);

    // Serialising to text and parsing again checks that the values survive the text form, not only
    // the element in memory.
    const auto restored = PluginState::fromXml (juce::parseXML (xml->toString()).get());
    ASSERT_TRUE (restored.has_value());
    EXPECT_TRUE (restored->streaming);
    EXPECT_EQ (restored->encoderBitrate, 320000);
    EXPECT_EQ (restored->jitterBufferMs, 350);
    EXPECT_TRUE (restored->reconnectBeep);
    EXPECT_DOUBLE_EQ (restored->streamingGainDb, -6.0);
    EXPECT_EQ (restored->stateTimestamp, saved.stateTimestamp);
    EXPECT_EQ (restored->studioId, saved.studioId);
    EXPECT_EQ (restored->studioKey, saved.studioKey);
}

TEST (PluginState, AProjectSavedBeforeStudioKeysReadsAsBefore)
{
    const auto old = PluginState::fromXml (
        juce::parseXML (
            "<OrvanePelkoState streaming=\"0\" studioId=\"0a1b2c3d-0000-4000-8000-00000000abcd\"/>")
            .get());
    ASSERT_TRUE (old.has_value());
    EXPECT_EQ (old->studioId, "0a1b2c3d-0000-4000-8000-00000000abcd");
    EXPECT_TRUE (old->studioKey.isEmpty());
    // A missing studioKey reads as empty, and an empty key is not written back, so the element
    // keeps its earlier form.
    EXPECT_FALSE (old->toXml()->hasAttribute ("studioKey")) << "no key is made up while reading";
}

TEST (PluginState, MissingOrOddAttributesTakeSafeValues)
{
    struct Case
    {
        const char* xml;
        double expectedGain;
    };
    // streamingGainDb is clamped to the range -60 to 12 dB, and a non-finite value falls back to
    // 0. For example, -100 reads as -60 and 20 reads as 12.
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
        // In every case the missing attributes take their defaults: a bitrate of 256000, a
        // timestamp of 0 and an empty studio id.
        EXPECT_EQ (state->encoderBitrate, 256000);
        EXPECT_EQ (state->stateTimestamp, 0);
        EXPECT_TRUE (state->studioId.isEmpty());
    }

    // A different root tag or a null element gives no state at all, rather than a state filled
    // with defaults.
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
    // The age is now minus the timestamp. While streaming, ages of 500 and 2999 ms mark a move,
    // but 3000 ms, -1000 ms (a future stamp) and a zero timestamp do not. A state that is not
    // streaming does not mark a move, even at 500 ms.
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

namespace
{
// Writes the blob header by hand: a fixed magic int, then a declared text length that may differ
// from the bytes actually written, then the text without a terminator. MemoryOutputStream writes
// these ints little-endian.
juce::MemoryBlock blobWithText (const std::string& text, juce::uint32 declaredLength)
{
    juce::MemoryBlock blob;
    // false makes the stream overwrite the block instead of appending to its contents.
    juce::MemoryOutputStream out (blob, false);
    out.writeInt (0x21324356);
    out.writeInt (static_cast<int> (declaredLength));
    out.write (text.data(), text.size());
    return blob;
}

juce::MemoryBlock blobWithText (const std::string& text)
{
    return blobWithText (text, static_cast<juce::uint32> (text.size()));
}
} // namespace

TEST (PluginState, ReadsTheBlobHostsHandBack)
{
    PluginState saved;
    saved.streaming = true;
    saved.encoderBitrate = 320000;
    saved.streamingGainDb = -6.5;
    saved.stateTimestamp = 1'800'000'000'123;
    // The id mixes quotes, angle brackets, an ampersand, an apostrophe, a two-byte UTF-8 letter
    // and a newline, so the escaping must survive the trip through the blob.
    saved.studioId = juce::String::fromUTF8 ("odd \"<id>\" & 'more' \xc3\xa9\n");

    juce::MemoryBlock blob;
    // The blob comes from JUCE's own copyXmlToBinary, which produces the layout that fromBlob must
    // read.
    juce::AudioProcessor::copyXmlToBinary (*saved.toXml(), blob);
    const auto restored = PluginState::fromBlob (blob.getData(), static_cast<int> (blob.getSize()));
    ASSERT_TRUE (restored.has_value());
    EXPECT_TRUE (restored->streaming);
    EXPECT_EQ (restored->encoderBitrate, 320000);
    EXPECT_DOUBLE_EQ (restored->streamingGainDb, -6.5);
    EXPECT_EQ (restored->stateTimestamp, saved.stateTimestamp);
    EXPECT_EQ (restored->studioId, saved.studioId);

    // A length field that claims more than the host handed back reads what is there.
    const auto truncatedClaim = blobWithText ("<OrvanePelkoState encoderBitrate=\"96000\"/>", 100000);
    const auto state =
        PluginState::fromBlob (truncatedClaim.getData(), static_cast<int> (truncatedClaim.getSize()));
    ASSERT_TRUE (state.has_value());
    // The declared 100000 bytes are far more than the blob holds, yet the element is still read
    // from the bytes that are present.
    EXPECT_EQ (state->encoderBitrate, 96000);
}

TEST (PluginState, DamagedBlobsChangeNothingAndReturnPromptly)
{
    struct Case
    {
        const char* what;
        juce::MemoryBlock blob;
    };
    auto wrongMagic = blobWithText ("<OrvanePelkoState streaming=\"1\"/>");
    // Flipping the lowest bit of the first byte breaks the magic number while the text stays
    // valid.
    static_cast<char*> (wrongMagic.getData())[0] ^= 1;
    // Each case must yield no state. The last case matters for the promptness the test name
    // demands.
    const Case cases[] = {
        {"empty", {}},
        {"header only", blobWithText ("", 0)},
        {"wrong magic number", wrongMagic},
        {"another plug-in's element", blobWithText ("<OtherState streaming=\"1\"/>")},
        {"unterminated attribute", blobWithText ("<OrvanePelkoState streaming=\"1/>")},
        {"attribute without a value", blobWithText ("<OrvanePelkoState streaming/>")},
        {"not UTF-8", blobWithText ("<OrvanePelkoState studioId=\"\xff\xfe\"/>")},
        // Text on which JUCE's own XML reader never returns.
        {"nested unclosed elements with processing instructions",
         blobWithText (
             "<O>encodO>encoderB\"-6.0\" sderB<O>><O>tateTimestG>><OraeamingGainDb=\"-3.0\" sderB<O>><O>"
             "tateTimestG<Or svanePelkoState streamingGa<?????NinDb=\"-0eXXXXXXXXXXXXXXXXXXXXXX?>?XimestG"
             "<Or st4<r")},
    };
    for (const auto& c : cases)
        EXPECT_FALSE (
            PluginState::fromBlob (c.blob.getData(), static_cast<int> (c.blob.getSize())).has_value())
            << c.what;
    // A null pointer with a nonzero size is refused.
    EXPECT_FALSE (PluginState::fromBlob (nullptr, 100).has_value());
}

TEST (PluginState, LongDamagedValuesAreReadInOnePass)
{
    // Megabytes of a value, or of bare '&', in a project file: read in one pass, not once per character.
    const std::string longId (4'000'000, 'a');
    const std::string bareAmpersands (4'000'000, '&');
    // The long id ends with an escaped ampersand, so the decoded value is the 4000000 letters
    // followed by one '&'.
    const auto withLongId = blobWithText ("<OrvanePelkoState studioId=\"" + longId + "&amp;\"/>");
    const auto withAmpersands = blobWithText ("<OrvanePelkoState studioId=\"" + bareAmpersands + "\"/>");

    const auto first = PluginState::fromBlob (withLongId.getData(), static_cast<int> (withLongId.getSize()));
    ASSERT_TRUE (first.has_value());
    EXPECT_EQ (first->studioId, juce::String (longId) + "&");
    const auto second =
        PluginState::fromBlob (withAmpersands.getData(), static_cast<int> (withAmpersands.getSize()));
    ASSERT_TRUE (second.has_value());
    // Four million bare '&' are accepted, and each is kept as a single character, as the length
    // check shows.
    EXPECT_EQ (second->studioId.length(), static_cast<int> (bareAmpersands.size()));
}
