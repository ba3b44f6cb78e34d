#include "core/PluginState.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

std::unique_ptr<juce::XmlElement> PluginState::toXml() const
{
    auto element = std::make_unique<juce::XmlElement> (tagName);
    element->setAttribute ("streaming", streaming ? 1 : 0);
    element->setAttribute ("encoderBitrate", encoderBitrate);
    element->setAttribute ("jitterBufferMs", jitterBufferMs);
    element->setAttribute ("reconnectBeep", reconnectBeep ? 1 : 0);
    element->setAttribute ("streamingGainDb", streamingGainDb);
    element->setAttribute ("stateTimestamp", juce::String (stateTimestamp));
    element->setAttribute ("studioId", studioId);
    if (studioKey.isNotEmpty())
        element->setAttribute ("studioKey", studioKey);
    return element;
}

std::optional<PluginState> PluginState::fromXml (const juce::XmlElement* element)
{
    if (element == nullptr || ! element->hasTagName (tagName))
        return std::nullopt;

    PluginState state;
    state.streaming = element->getIntAttribute ("streaming", 0) != 0;
    state.encoderBitrate = element->getIntAttribute ("encoderBitrate", 256000);
    state.jitterBufferMs = element->getIntAttribute ("jitterBufferMs", 0);
    state.reconnectBeep = element->getIntAttribute ("reconnectBeep", 0) != 0;
    // A gain that is not a number would silence the stream for good; it falls back to unity instead.
    const auto gain = element->getDoubleAttribute ("streamingGainDb", 0.0);
    state.streamingGainDb = std::isfinite (gain) ? std::clamp (gain, -60.0, 12.0) : 0.0;
    state.stateTimestamp = element->getStringAttribute ("stateTimestamp", "0").getLargeIntValue();
    state.studioId = element->getStringAttribute ("studioId");
    state.studioKey = element->getStringAttribute ("studioKey");
    return state;
}

namespace
{
/** Reads the start tag of a blob's root element (name and attributes) in one linear pass. JUCE's XML reader
    can loop for good or read past the end on damaged text, and a project file is outside input; the state
    only ever lives in the root element's attributes, so nothing more is needed. */
class StartTagReader
{
public:
    explicit StartTagReader (juce::String textToRead)
        : text (std::move (textToRead)), p (text.getCharPointer())
    {
    }

    std::unique_ptr<juce::XmlElement> read()
    {
        skipPrologue();
        if (*p != '<')
            return nullptr;
        ++p;
        const auto name = readName();
        if (name.isEmpty())
            return nullptr;

        auto element = std::make_unique<juce::XmlElement> (name);
        for (;;)
        {
            skipWhitespace();
            if (*p == '/' || *p == '>')
                return element;
            const auto attribute = readName();
            skipWhitespace();
            if (attribute.isEmpty() || *p != '=')
                return nullptr;
            ++p;
            skipWhitespace();
            const auto value = readQuoted();
            if (! value)
                return nullptr;
            element->setAttribute (attribute, *value);
        }
    }

private:
    void skipWhitespace()
    {
        while (p.isWhitespace())
            ++p;
    }

    bool skipPast (const char* terminator)
    {
        const auto found = p.indexOf (juce::CharPointer_ASCII (terminator));
        if (found < 0)
            return false;
        p += found + static_cast<int> (std::strlen (terminator));
        return true;
    }

    /** The XML declaration, processing instructions and comments before the root element. */
    void skipPrologue()
    {
        for (;;)
        {
            skipWhitespace();
            if (p.compareUpTo (juce::CharPointer_ASCII ("<?"), 2) == 0)
            {
                if (! skipPast ("?>"))
                    return;
            }
            else if (p.compareUpTo (juce::CharPointer_ASCII ("<!--"), 4) == 0)
            {
                if (! skipPast ("-->"))
                    return;
            }
            else
            {
                return;
            }
        }
    }

    juce::String readName()
    {
        const auto start = p;
        while (! p.isEmpty() && ! p.isWhitespace() && *p != '=' && *p != '/' && *p != '>' && *p != '<' &&
               *p != '"' && *p != '\'')
            ++p;
        return juce::String (start, p);
    }

    std::optional<juce::String> readQuoted()
    {
        const auto quote = *p;
        if (quote != '"' && quote != '\'')
            return std::nullopt;
        ++p;
        // Collected as UTF-8 bytes, a run of plain characters at a time: appending to a juce::String one
        // character after another costs time in proportion to its length, which a long damaged value would
        // turn into a hang.
        std::string value;
        auto run = p;
        const auto appendRun = [&value, &run] (juce::String::CharPointerType end)
        { value.append (run.getAddress(), static_cast<std::size_t> (end.getAddress() - run.getAddress())); };
        for (;;)
        {
            const auto here = p;
            const auto c = p.getAndAdvance();
            if (c == 0)
                return std::nullopt;
            if (c == quote || c == '&')
            {
                appendRun (here);
                if (c == quote)
                    return juce::String::fromUTF8 (value.data(), static_cast<int> (value.size()));
                value += readEntity().toStdString();
                run = p;
            }
        }
    }

    /** The character an entity names (p is just past the '&'); unknown entities stay as written. */
    juce::String readEntity()
    {
        // Entity names are short: look for the ';' only that far, so that text full of bare '&' stays linear.
        constexpr int longestName = 10;
        int end = 0;
        for (auto q = p; end <= longestName && ! q.isEmpty() && *q != ';'; ++q)
            ++end;
        if (end == 0 || end > longestName || (p + end).isEmpty())
            return "&";
        const auto name = juce::String (p, p + end);
        juce::juce_wchar c = 0;
        if (name == "amp")
            c = '&';
        else if (name == "lt")
            c = '<';
        else if (name == "gt")
            c = '>';
        else if (name == "quot")
            c = '"';
        else if (name == "apos")
            c = '\'';
        else if (name.startsWithChar ('#'))
        {
            const auto number = name.startsWithIgnoreCase ("#x") ? name.substring (2).getHexValue64()
                                                                 : name.substring (1).getLargeIntValue();
            if (number > 0 && number <= 0x10ffff && ! (number >= 0xd800 && number <= 0xdfff))
                c = static_cast<juce::juce_wchar> (number);
        }
        if (c == 0)
            return "&";
        p += end + 1;
        return juce::String::charToString (c);
    }

    const juce::String text;
    juce::String::CharPointerType p;
};
} // namespace

std::optional<PluginState> PluginState::fromBlob (const void* data, int sizeInBytes)
{
    // The layout JUCE's AudioProcessor::copyXmlToBinary writes, read without the audio-processor module.
    constexpr juce::uint32 xmlBlobMagic = 0x21324356;
    constexpr int headerBytes = 8;
    if (data == nullptr || sizeInBytes <= headerBytes)
        return std::nullopt;

    const auto* bytes = static_cast<const char*> (data);
    if (juce::ByteOrder::littleEndianInt (bytes) != xmlBlobMagic)
        return std::nullopt;

    const auto declaredLength = static_cast<juce::int64> (juce::ByteOrder::littleEndianInt (bytes + 4));
    const auto textLength = std::min<juce::int64> (declaredLength, sizeInBytes - headerBytes);
    if (textLength <= 0)
        return std::nullopt;

    // Text that is not valid UTF-8 is not ours (and JUCE's character walkers could read past its end).
    if (! juce::CharPointer_UTF8::isValidString (bytes + headerBytes, static_cast<int> (textLength)))
        return std::nullopt;

    StartTagReader reader (juce::String::fromUTF8 (bytes + headerBytes, static_cast<int> (textLength)));
    const auto root = reader.read();
    return fromXml (root.get());
}

bool PluginState::indicatesMove (std::int64_t nowMillis) const
{
    return streaming && stateTimestamp > 0 &&
           static_cast<std::uint64_t> (nowMillis) - static_cast<std::uint64_t> (stateTimestamp) <= 2999u;
}
