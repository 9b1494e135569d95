/*
 * Checks, repairs, cuts and trims UTF-8 text. read_sequence judges the bytes at one position and
 * reports a length of at least one, so loops that step by it always advance. code_point does no
 * checking and is called only on sequences found well-formed.
 */
#include "host/text.hpp"

namespace kiv::host {
namespace {

// How a sequence starting at bytes[at] reads: its length when well-formed (`ok`), else how many
// bytes form the maximal ill-formed subpart to be replaced (at least one).
struct Sequence {
  bool ok;
  std::size_t length;
};

// `at` must lie inside `bytes`. For E2 82 41 the result is {false, 2}: the first two bytes are
// replaced as one, and 41 is read again as "A".
Sequence read_sequence(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) return {true, 1};
  std::size_t need;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  // C0 and C1 could only begin overlong forms, so they end in the one-byte failure below, like
  // stray continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return {false, 1};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (at + i >= bytes.size()) return {false, i};
    const auto byte = static_cast<unsigned char>(bytes[at + i]);
    const unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
    if (byte < lo || byte > hi) return {false, i};
  }
  return {true, need + 1};
}

// Decodes the well-formed sequence at bytes[at] of `length` bytes.
char32_t code_point(std::string_view bytes, std::size_t at, std::size_t length) {
  // Goes through unsigned char because a signed char would extend its sign into the upper bits.
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(bytes[at + i])); };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC, the euro sign.
      return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

bool is_white_space(char32_t c) {
  // Unicode's White_Space property.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const Sequence sequence = read_sequence(bytes, at);
    if (!sequence.ok) return false;
    at += sequence.length;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess: one bad byte grows to three.
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Sequence sequence = read_sequence(bytes, at);
    if (sequence.ok) {
      out.append(bytes.substr(at, sequence.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    at += sequence.length;
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Steps back while the first byte left out continues a character. For 61 E2 82 AC and a limit of
  // 3, `end` goes 3, 2, 1 and only "a" is kept.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Sequence sequence = read_sequence(text, begin);
    if (!sequence.ok || !is_white_space(code_point(text, begin, sequence.length))) break;
    begin += sequence.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // The sequence must end exactly at `end`: in 20 80 the step back lands on the space, whose
    // length 1 leaves the stray 80 uncovered, so trimming stops.
    const Sequence sequence = read_sequence(text, start);
    if (!sequence.ok || start + sequence.length != end || !is_white_space(code_point(text, start, sequence.length)))
      break;
    end = start;
  }
  // A view into the caller's bytes, empty when all of the text was white space.
  return text.substr(begin, end - begin);
}

}  // namespace kiv::host
