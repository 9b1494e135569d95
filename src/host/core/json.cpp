#include "host/json.hpp"

namespace kiv::host {

namespace {

// The code unit of the four hex digits at `at`, or -1 when there are not four.
int code_unit_at(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  int unit = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_high_surrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

std::optional<Json> parse_bounded(std::string_view text, std::size_t max_depth, bool& too_deep) {
  std::size_t depth = 0;
  too_deep = false;
  // The callback sees every opening and closing bracket; refusing the parse as soon as the
  // nesting passes the limit keeps hostile input from recursing deep.
  Json::parser_callback_t guard = [&](int, Json::parse_event_t event, Json&) {
    if (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) {
      if (++depth > max_depth) too_deep = true;
    } else if (event == Json::parse_event_t::object_end || event == Json::parse_event_t::array_end) {
      --depth;
    }
    return !too_deep;
  };
  Json value = Json::parse(text.begin(), text.end(), guard, /*allow_exceptions=*/false);
  if (too_deep || value.is_discarded()) return std::nullopt;
  return value;
}

// Turns each "\u" escape of a UTF-16 surrogate that is not half of a pair into "\ufffd", of the
// same length. Returns whether there was one.
bool replace_lone_surrogates(std::string& text) {
  bool replaced = false;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '\\') continue;
    if (text[i + 1] != 'u') {
      ++i;  // a two-character escape, "\\" among them: what follows it is text
      continue;
    }
    const int unit = code_unit_at(text, i + 2);
    if (unit < 0) {
      ++i;
      continue;
    }
    if (is_high_surrogate(unit) && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
        is_low_surrogate(code_unit_at(text, i + 8))) {
      i += 11;  // a pair: one character
      continue;
    }
    if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      text.replace(i + 2, 4, "fffd");
      replaced = true;
    }
    i += 5;
  }
  return replaced;
}

}  // namespace

std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::optional<Json> parse_json(std::string_view text, std::size_t max_depth) {
  bool too_deep = false;
  if (auto value = parse_bounded(text, max_depth, too_deep)) return value;
  if (too_deep) return std::nullopt;
  // JSON.stringify writes a string that holds half a surrogate pair (a text cut inside an
  // emoji) with a lone "\ud83d" escape, which the parser refuses. Such text is read as a browser
  // reads it into UTF-8, with U+FFFD in its place; text that parses costs nothing more.
  std::string repaired(text);
  if (!replace_lone_surrogates(repaired)) return std::nullopt;
  return parse_bounded(repaired, max_depth, too_deep);
}

std::string json_string_literal(std::string_view text) {
  std::string out = dump_json(Json(std::string(text)));
  // JSON allows U+2028 and U+2029 raw inside strings; older script parsers do not.
  std::string safe;
  safe.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i + 2 < out.size() && static_cast<unsigned char>(out[i]) == 0xE2 &&
        static_cast<unsigned char>(out[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(out[i + 2]) == 0xA8 || static_cast<unsigned char>(out[i + 2]) == 0xA9)) {
      safe += static_cast<unsigned char>(out[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      safe += out[i];
    }
  }
  return safe;
}

}  // namespace kiv::host
