#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rtc::impl
{

/** Splits on runs of spaces and tabs, dropping empty pieces. */
std::vector<std::string_view> splitWords (std::string_view text);

std::string_view trim (std::string_view text);

bool startsWith (std::string_view text, std::string_view prefix);

bool equalsIgnoreCase (std::string_view a, std::string_view b);

std::string toLower (std::string_view text);

/** A whole-text unsigned decimal number that fits T, or nothing (no sign, no spaces, no trailing text). */
template <typename T> std::optional<T> parseUnsigned (std::string_view text)
{
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    T value{};
    const auto* end = text.data() + text.size();
    auto [ptr, error] = std::from_chars (text.data(), end, value);
    if (error != std::errc() || ptr != end)
        return std::nullopt;
    return value;
}

/** True for a non-empty RFC 8866 token (letters, digits and !#$%&'*+-.^_`{|}~). */
bool isToken (std::string_view text);

/** True for the characters RFC 8839 allows in ICE ufrag, pwd and foundation ("ice-char"). */
bool isIceChars (std::string_view text);

} // namespace rtc::impl
