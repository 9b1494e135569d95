#include "server_setup/output.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace kiv::server_setup {
namespace {

constexpr char kEscape = '\x1b';
constexpr char kBell = '\x07';

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_alphanumeric(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9'); }

// The length of the UTF-8 sequence that `lead` begins (input is known to be valid).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// The code point that begins `text`, with its length in bytes (valid UTF-8).
std::pair<char32_t, std::size_t> first_code_point(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const std::size_t length = std::min(sequence_length(byte(0)), text.size());
  char32_t value = length == 1 ? byte(0) : byte(0) & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (byte(i) & 0x3F);
  return {value, length};
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;         // no overlong forms
      if (lead == 0xED) high = 0x9F;        // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;         // no overlong forms
      if (lead == 0xF4) high = 0x8F;        // nothing above U+10FFFF
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += length;
  }
  return true;
}

std::string strip_ansi(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    // Copy the run of ordinary characters up to the next carriage return or ESC in one go.
    const std::size_t special = line.find_first_of("\r\x1b", i);
    const std::size_t stop = special == std::string_view::npos ? n : special;
    out.append(line.substr(i, stop - i));
    i = stop;
    if (i == n) break;
    if (line[i] == '\r') {
      out.clear();
      ++i;
      continue;
    }
    ++i;  // the ESC itself is never copied
    if (i == n) break;
    if (line[i] == '[') {
      // A control sequence runs to its first ASCII letter, whatever stands between.
      ++i;
      while (i < n && !is_ascii_letter(line[i])) ++i;
      if (i < n) ++i;
    } else if (line[i] == ']') {
      // An operating-system command ends at BEL, or at ESC with the character after it.
      ++i;
      while (i < n) {
        const char c = line[i++];
        if (c == kBell) break;
        if (c == kEscape) {
          if (i < n) i += std::min(sequence_length(static_cast<unsigned char>(line[i])), n - i);
          break;
        }
      }
    }
    // Any other character after the ESC is handled as the next character of the line.
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto [c, length] = first_code_point(text);
    if (!is_white_space(c)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(first_code_point(text.substr(start)).first)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::optional<std::string> pairing_code(std::string_view text) {
  constexpr std::size_t kLength = 9, kHyphenAt = 4;
  const std::size_t marker = text.find(kPairingMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(marker + kPairingMarker.size());
  // A non-ASCII character among the first nine would put a byte above 0x7F among the first
  // nine bytes, which the checks below refuse: counting bytes is counting characters here.
  if (rest.size() < kLength) return std::nullopt;
  std::string code(rest.substr(0, kLength));
  for (std::size_t i = 0; i < kLength; ++i) {
    char& c = code[i];
    if (i == kHyphenAt ? c != '-' : !is_ascii_alphanumeric(c)) return std::nullopt;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return code;
}

std::optional<std::string> clean_line(std::string_view line) {
  std::string stripped = strip_ansi(line);
  const std::string_view kept = trim_white_space(stripped);
  if (kept.empty()) return std::nullopt;
  if (kept.size() != stripped.size()) {
    const std::size_t front = static_cast<std::size_t>(kept.data() - stripped.data());
    stripped.erase(front + kept.size());
    stripped.erase(0, front);
  }
  return stripped;
}

std::optional<std::string> LineSplitter::finish() {
  if (pending_.empty()) return std::nullopt;
  return std::exchange(pending_, {});
}

}  // namespace kiv::server_setup
