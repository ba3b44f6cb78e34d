#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace orvane::service
{
using Json = nlohmann::json;
/** Replies keep their keys in the order they are written, so the listener table lists listeners in the
    order they joined. */
using OrderedJson = nlohmann::ordered_json;

/** Deepest nesting of arrays and objects accepted in a request body. Nothing the service reads is deeper
    than 3; the bound keeps hostile bodies from exhausting the stack when a value is written out again. */
inline constexpr int maxJsonDepth = 32;

/** Parses a request body; nullopt when it is not valid JSON (invalid UTF-8 included) or nests too deeply. */
std::optional<Json> parseJson (std::string_view text);

/** Like parseJson, keeping the object keys in the order of the text (for values stored as they came). */
std::optional<OrderedJson> parseOrderedJson (std::string_view text);

/** Writes a value compactly, without any white space between tokens. */
std::string compact (const OrderedJson& value);
} // namespace orvane::service
