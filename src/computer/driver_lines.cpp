/*
 * Scans one line of JSON byte by byte, without building a value, for its nesting depth and
 * top-level id. The feed loop hands bytes to outside_string or key_char and skips the bodies of
 * other strings; outside_string tracks brackets and collects digits, while key_char decides
 * whether the coming value is the id. All state sits in the members, so a line may arrive in
 * pieces cut at any byte, but a new line needs a fresh scan.
 */
#include "computer/driver_lines.hpp"

#include <algorithm>
#include <limits>

namespace kiv::computer {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What a key's escape stands for; a byte no key "id" holds when it is not one JSON knows.
char unescaped(char c) {
  switch (c) {
    case '"':
    case '\\':
    case '/':
      return c;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return '\x80';
  }
}

}  // namespace

void AnswerScan::feed(std::string_view bytes) {
  const char* at = bytes.data();
  const char* const end = at + bytes.size();
  while (at < end) {
    if (!in_string_) {
      outside_string(*at++);
    } else if (in_key_) {
      key_char(*at++);
    } else if (escaped_) {
      escaped_ = false;
      ++at;
    } else {
      // Through a string's body: only a quote or a backslash matters there.
      at = std::find_if(at, end, [](char c) { return c == '"' || c == '\\'; });
      // The string goes on in the next piece: in_string_ stays set, and so does escaped_ when a
      // backslash came last.
      if (at == end) break;
      if (*at == '\\') {
        escaped_ = true;
      } else {
        in_string_ = false;
      }
      ++at;
    }
  }
}

std::optional<std::uint64_t> AnswerScan::id() const {
  if (top_ != Top::Closed) return std::nullopt;
  return id_;
}

std::optional<std::uint64_t> AnswerScan::id_so_far() const {
  if (top_ != Top::Object && top_ != Top::Closed) return std::nullopt;
  return id_;
}

void AnswerScan::outside_string(char c) {
  if (in_number_) {
    if (digit(c)) {
      const auto value = static_cast<std::uint64_t>(c - '0');
      if (number_digits_ == 1 && number_ == 0) number_bad_ = true;  // a leading zero
      // Tested before multiplying, which could wrap: after 1844674407370955161 a digit 5 gives the
      // largest 64-bit value and passes, while a 6 lowers the bound to 1844674407370955160 and
      // marks the number bad.
      if (number_ > (std::numeric_limits<std::uint64_t>::max() - value) / 10) number_bad_ = true;
      number_ = number_ * 10 + value;
      ++number_digits_;
      return;
    }
    // The byte that ends the number may be structure too, so it goes on below: the brace in
    // {"id":7} stores 7, then closes the object.
    number_ended(c);
  }
  if (blank(c)) return;
  if (top_ == Top::Before) {
    top_ = c == '{' ? Top::Object : Top::Other;
  } else if (top_ == Top::Closed) {
    top_ = Top::Broken;
  }
  const bool top_level = top_ == Top::Object && depth_ == 1;
  if (top_level && id_value_due_) {
    id_value_due_ = false;
    // Forgets an earlier id even when this value is no number: {"id":1,"id":"x"} ends with none.
    id_.reset();
    if (digit(c)) {
      in_number_ = true;
      number_bad_ = false;
      number_ = static_cast<std::uint64_t>(c - '0');
      number_digits_ = 1;
      return;
    }
  }
  switch (c) {
    case '"':
      in_string_ = true;
      if (top_level && key_due_) {
        key_due_ = false;
        in_key_ = true;
        key_length_ = 0;
      }
      return;
    case '{':
    case '[':
      ++depth_;
      deepest_ = std::max(deepest_, depth_);
      if (top_ == Top::Object && depth_ == 1) key_due_ = true;
      return;
    case '}':
    case ']':
      if (depth_ == 0) {
        top_ = Top::Broken;
        return;
      }
      --depth_;
      if (top_ == Top::Object && depth_ == 0) top_ = Top::Closed;
      return;
    case ',':
      if (top_level) key_due_ = true;
      return;
    case ':':
      if (top_level) id_value_due_ = key_is_id_;
      return;
    default:
      return;
  }
}

void AnswerScan::key_char(char c) {
  auto add = [this](char decoded) {
    if (key_length_ < sizeof key_) key_[key_length_] = decoded;
    // Stops at 3, enough to tell a longer key such as "idx" from "id".
    key_length_ = std::min(key_length_ + 1, sizeof key_);
  };
  if (unicode_left_ > 0) {
    const int value = hex_value(c);
    unicode_ = value < 0 ? 0x80 : (unicode_ << 4) | static_cast<std::uint32_t>(value);
    if (value < 0) unicode_left_ = 1;
    if (--unicode_left_ == 0) add(unicode_ < 0x80 ? static_cast<char>(unicode_) : '\x80');
    return;
  }
  if (escaped_) {
    escaped_ = false;
    if (c == 'u') {
      unicode_left_ = 4;
      unicode_ = 0;
    } else {
      add(unescaped(c));
    }
    return;
  }
  if (c == '\\') {
    escaped_ = true;
  } else if (c == '"') {
    in_string_ = false;
    in_key_ = false;
    key_is_id_ = key_length_ == 2 && key_[0] == 'i' && key_[1] == 'd';
  } else {
    add(c);
  }
}

// Stores the number only when a byte after it shows where it ends, so digits cut between two
// pieces never yield a shortened id.
void AnswerScan::number_ended(char c) {
  in_number_ = false;
  // Digits only: a fraction or an exponent makes it no id, as does anything else but the end
  // of the value.
  if (!number_bad_ && (blank(c) || c == ',' || c == '}')) id_ = number_;
}

}  // namespace kiv::computer
