/*
 * Parses request bodies with nlohmann::json without exceptions, and writes values compactly. A
 * quick scan of the raw text measures the nesting first, so a body nested deeper than maxJsonDepth
 * is refused before the parser builds anything.
 */
#include "Json.h"

#include <algorithm>

namespace orvane::service
{
namespace
{
/** Nesting depth of a JSON text, counting brackets outside strings. */
int nestingDepth (std::string_view text)
{
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text)
    {
        // Brackets inside a string do not count, and a backslash hides the next character, so \"
        // does not end the string.
        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == '[' || c == '{')
            deepest = std::max (deepest, ++depth);
        else if (c == ']' || c == '}')
            --depth;
    }
    return deepest;
}

template <typename Value> std::optional<Value> parseAs (std::string_view text)
{
    if (nestingDepth (text) > maxJsonDepth)
        return std::nullopt;
    // With exceptions off and no callback, bad text gives a discarded value instead of a throw.
    Value value = Value::parse (text.begin(), text.end(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}
} // namespace

std::optional<Json> parseJson (std::string_view text)
{
    return parseAs<Json> (text);
}

std::optional<OrderedJson> parseOrderedJson (std::string_view text)
{
    return parseAs<OrderedJson> (text);
}

std::string compact (const OrderedJson& value)
{
    // Indent -1 writes no white space. The replace handler writes invalid UTF-8 in strings as
    // U+FFFD instead of throwing.
    return value.dump (-1, ' ', false, OrderedJson::error_handler_t::replace);
}
} // namespace orvane::service
