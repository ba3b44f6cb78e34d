#pragma once

#include "rtc/description.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace rtc::impl
{

/** Throws std::invalid_argument for a description that cannot be read. */
[[noreturn]] void malformed (const std::string& why);

/** "name:value" into its two parts; the value is empty for a flag attribute. */
std::pair<std::string_view, std::string_view> splitAttribute (std::string_view attribute);

std::optional<Description::Direction> directionFromName (std::string_view name);

/** "sendonly" and so on; nullptr for Unknown. */
const char* directionName (Description::Direction direction);

void appendLine (std::string& sdp, std::string_view line, std::string_view eol);

} // namespace rtc::impl
