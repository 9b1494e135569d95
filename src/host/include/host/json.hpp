// JSON helpers shared by every part of the program.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::host {

using Json = nlohmann::json;

// Compact text; invalid UTF-8 is replaced, never thrown on.
std::string dump_json(const Json& value);

// Parses outside text without exceptions. Fails on invalid JSON, on nesting deeper than
// `max_depth` and on trailing garbage. An escaped UTF-16 surrogate that is not half of a pair
// ("\ud83d" alone, as JSON.stringify writes half an emoji) reads as U+FFFD.
inline constexpr std::size_t kDefaultJsonDepth = 128;
std::optional<Json> parse_json(std::string_view text, std::size_t max_depth = kDefaultJsonDepth);

// A JSON string literal for splicing a text into a script ("..." with every needed escape).
std::string json_string_literal(std::string_view text);

}  // namespace kiv::host
