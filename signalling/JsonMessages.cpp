/*
 * Checks reply bodies before the framework's JSON parser sees them, and writes request bodies in
 * its multi-line form. parse is the only way in for replies; errorWord builds on it, and readText
 * and readBool read properties from what it returns.
 */
#include "signalling/JsonMessages.h"

namespace jsonmessages
{
namespace
{
/** Counts the nesting of objects and arrays outside string literals; false when it exceeds the limit. */
bool nestingWithinLimit (const std::string& text)
{
    // depth counts open containers; braces and brackets inside string literals are not counted,
    // which is why string and escape state are tracked.
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text)
    {
        if (inString)
        {
            // An escaped character, such as the quote in "\"", is passed over so that it cannot
            // end the string.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        }
        else if (c == '"')
            inString = true;
        else if (c == '{' || c == '[')
        {
            // Refuses at the first opener past the limit: with maxNestingDepth 64, the 65th nested
            // "[" returns false without scanning the rest.
            if (++depth > maxNestingDepth)
                return false;
        }
        else if (c == '}' || c == ']')
            --depth;
    }
    return true;
}

bool isValidUtf8 (const std::string& body)
{
    return juce::CharPointer_UTF8::isValidString (body.data(), static_cast<int> (body.size()));
}
} // namespace

std::string serialise (const juce::DynamicObject::Ptr& object)
{
    return juce::JSON::toString (juce::var (object.get()), false, 15).toStdString();
}

std::optional<juce::var> parse (const std::string& body)
{
    // The cheaper byte checks run first, so the recursive parser only ever sees non-empty, valid
    // UTF-8 within the nesting limit.
    if (body.empty() || ! isValidUtf8 (body) || ! nestingWithinLimit (body))
        return std::nullopt;

    juce::var result;
    const auto text = juce::String::fromUTF8 (body.data(), static_cast<int> (body.size()));
    if (juce::JSON::parse (text, result).failed())
        return std::nullopt;
    return result;
}

juce::String bodyForLog (const std::string& body)
{
    if (isValidUtf8 (body))
        return juce::String::fromUTF8 (body.data(), static_cast<int> (body.size()));

    std::string printable (body);
    for (auto& c : printable)
        if (static_cast<unsigned char> (c) < 0x20 || static_cast<unsigned char> (c) > 0x7e)
            c = '?';
    return juce::String (printable);
}

juce::String readText (const juce::var& object, const char* name)
{
    const auto& value = object[name];
    return value.isString() ? value.toString() : juce::String();
}

bool readBool (const juce::var& object, const char* name)
{
    // A missing property reads as a void var, which converts to false; other values follow var's
    // own conversion.
    return static_cast<bool> (object[name]);
}

juce::String errorWord (const std::string& body)
{
    // A reply that fails to parse gives the same empty word as one without "error".
    if (const auto reply = parse (body))
        return readText (*reply, "error");
    return {};
}
} // namespace jsonmessages
