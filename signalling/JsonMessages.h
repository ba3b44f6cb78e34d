#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <string>

/** JSON as the listening service exchanges it: bodies written by the framework's JSON writer in its
    multi-line form, replies parsed by the framework's parser behind checks that keep malformed input from
    reaching it in a shape it cannot survive. */
namespace jsonmessages
{
/** Replies nested deeper than this are refused before parsing: the parser recurses once per level, and no
    reply of the service nests more than three. */
constexpr int maxNestingDepth = 64;

/** The body as the bytes to send: multi-line form, "\r\n" line breaks, at most 15 decimal places. */
std::string serialise (const juce::DynamicObject::Ptr& object);

/** The reply parsed, or nothing when it is not valid UTF-8, nests too deeply or does not parse. */
std::optional<juce::var> parse (const std::string& body);

/** A reply body for a log line: the text when it is valid UTF-8, otherwise the bytes with everything
    outside printable ASCII replaced by "?". */
juce::String bodyForLog (const std::string& body);

/** A property read as text: its string value, or empty when it is missing or not a string. */
juce::String readText (const juce::var& object, const char* name);

/** A property read as a boolean: false when it is missing. */
bool readBool (const juce::var& object, const char* name);

/** The "error" word of a refusal, or empty when the body does not parse or carries none. */
juce::String errorWord (const std::string& body);
} // namespace jsonmessages
