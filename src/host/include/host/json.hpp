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

// The deepest value the program carries from outside to a page as a command's result. What bounds
// that way is dump_json: it recurses once a level on the worker thread that answers the call (an
// 8 MiB stack), at about 100 bytes a level in an optimised build, so 10,000 levels take about
// 1 MiB of it (under the sanitizers, about 800 bytes a level: nearly the whole stack). Parsing is
// iterative here and in the page's JSON.parse, and so is freeing a value.
inline constexpr std::size_t kMaxCarriedJsonDepth = 10000;
std::optional<Json> parse_json(std::string_view text, std::size_t max_depth = kDefaultJsonDepth);

// A JSON string literal for splicing a text into a script ("..." with every needed escape).
std::string json_string_literal(std::string_view text);

}  // namespace kiv::host
