/*
 * Compiles window-label patterns into tokens and matches labels against them by code point.
 * Compilation refuses malformed patterns with a reason and also spots two simple shapes, plain
 * text and plain text followed by a star, which matching settles by comparing bytes. Other
 * patterns go through a token matcher that returns to the most recent star on a mismatch.
 */
#include "config/permissions/label_glob.hpp"

#include <cstddef>
#include <optional>

namespace kiv::config {
namespace {

// Decodes one code point at `pos`. Invalid bytes decode one at a time to values above the
// Unicode range, so they only ever match themselves. Returns the code point and its length.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t pos, bool* valid = nullptr) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  auto invalid = [&]() {
    if (valid) *valid = false;
    return std::pair<char32_t, std::size_t>{0x110000u + lead, 1};
  };
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t cp = 0;
  // The smallest value that needs this length. C0 80 would decode to 0, which is below 0x80, so it
  // is refused as overlong further down.
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    return invalid();
  }
  // Must precede the loop, which would otherwise read past the end of a sequence that is cut
  // short.
  if (pos + length > text.size()) return invalid();
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return invalid();
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid();
  return {cp, length};
}

}  // namespace

Result<LabelGlob> LabelGlob::compile(std::string_view pattern) {
  auto refuse = [&](std::string_view why) {
    return kiv::fail("invalid window-label pattern \"" + std::string(pattern) + "\": " + std::string(why));
  };
  if (pattern.empty()) return refuse("the pattern is empty");
  LabelGlob glob;
  glob.text_ = std::string(pattern);
  bool wildcard = false;
  std::size_t pos = 0;
  // Moves the position past one character and reports whether it was valid UTF-8; the position
  // advances even when it was not.
  auto next = [&](char32_t& cp) {
    bool valid = true;
    auto [value, length] = decode(pattern, pos, &valid);
    pos += length;
    cp = value;
    return valid;
  };
  while (pos < pattern.size()) {
    char32_t c = 0;
    if (!next(c)) return refuse("it is not valid UTF-8");
    Token token;
    if (c == '*') {
      wildcard = true;
      // A run of stars is one star.
      if (!glob.tokens_.empty() && glob.tokens_.back().kind == Token::Kind::AnyRun) continue;
      token.kind = Token::Kind::AnyRun;
    } else if (c == '?') {
      wildcard = true;
      token.kind = Token::Kind::AnyOne;
    } else if (c == '[') {
      wildcard = true;
      token.kind = Token::Kind::Set;
      if (pos < pattern.size() && pattern[pos] == '!') {
        token.negated = true;
        ++pos;
      }
      // A ']' right after the opening, or after '!', is a member of the set: "[]a]" holds ']' and
      // 'a'. It also means that "[]" is refused as not closed.
      bool first = true;
      bool closed = false;
      while (pos < pattern.size()) {
        char32_t low = 0;
        if (!next(low)) return refuse("it is not valid UTF-8");
        if (low == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        char32_t high = low;
        // A '-' just before the closing ']' is an ordinary member, so "[a-]" holds 'a' and '-'.
        // Elsewhere "a-z" reads both ends and is stored as one inclusive range.
        if (pos + 1 < pattern.size() && pattern[pos] == '-' && pattern[pos + 1] != ']') {
          ++pos;
          if (!next(high)) return refuse("it is not valid UTF-8");
          if (high < low) return refuse("a range of its character set is reversed");
        }
        // A single character is stored as a range whose two ends are equal, so matching needs only
        // one test.
        token.ranges.emplace_back(low, high);
      }
      if (!closed) return refuse("a character set is not closed with ']'");
    } else {
      token.kind = Token::Kind::Literal;
      token.ch = c;
    }
    glob.tokens_.push_back(std::move(token));
  }
  glob.literal_ = !wildcard;
  // An empty pattern was refused earlier, so there is a last token to look at.
  if (wildcard && glob.tokens_.back().kind == Token::Kind::AnyRun) {
    bool literal_before = true;
    for (std::size_t i = 0; i + 1 < glob.tokens_.size(); ++i) {
      literal_before = literal_before && glob.tokens_[i].kind == Token::Kind::Literal;
    }
    if (literal_before) {
      glob.prefix_only_ = true;
      // With only literals before it, the first star in the text is the one that ends the pattern.
      // "aux-*" gives the prefix "aux-", and "*" alone gives an empty prefix that fits every
      // label.
      glob.prefix_ = std::string(pattern.substr(0, pattern.find('*')));
    }
  }
  return glob;
}

bool LabelGlob::token_matches(const Token& token, char32_t c) const {
  switch (token.kind) {
    case Token::Kind::Literal:
      return token.ch == c;
    case Token::Kind::AnyOne:
      return true;
    case Token::Kind::Set: {
      bool in = false;
      for (const auto& [low, high] : token.ranges) {
        if (c >= low && c <= high) {
          in = true;
          break;
        }
      }
      // For "[!a]" the letter 'b' is not in the set, and false differs from true, so it matches.
      return in != token.negated;
    }
    // Stars are handled in matches itself and never consume a character here.
    case Token::Kind::AnyRun:
      break;
  }
  return false;
}

bool LabelGlob::matches(std::string_view label) const {
  if (literal_) return label == text_;
  if (prefix_only_) return label.substr(0, prefix_.size()) == prefix_;
  // Greedy matching with one back-track point: the last star seen.
  std::size_t t = 0;  // token index
  std::size_t p = 0;  // byte position in label
  std::optional<std::size_t> star_token;
  std::size_t star_pos = 0;
  while (p < label.size()) {
    if (t < tokens_.size() && tokens_[t].kind == Token::Kind::AnyRun) {
      // The star first takes nothing: matching goes on at the next token from the same byte, and
      // this spot is remembered for a retry.
      star_token = t++;
      star_pos = p;
      continue;
    }
    if (t < tokens_.size()) {
      // The label is not validated. An invalid byte counts as one character of length 1, so the
      // scan still moves forward.
      auto [c, length] = decode(label, p);
      if (token_matches(tokens_[t], c)) {
        ++t;
        p += length;
        continue;
      }
    }
    // With "*-x" and "a-b-x", the first '-' fits but 'b' is not 'x'. The star then grows until the
    // second '-' starts the match, and the label is accepted.
    if (!star_token) return false;
    // Let the last star swallow one more character and retry after it.
    star_pos += decode(label, star_pos).second;
    p = star_pos;
    t = *star_token + 1;
  }
  while (t < tokens_.size() && tokens_[t].kind == Token::Kind::AnyRun) ++t;
  // The label is used up, so only trailing stars may remain. "a?" against "a" still has its '?'
  // left and fails.
  return t == tokens_.size();
}

}  // namespace kiv::config
