// Texts read from outside the program: UTF-8 checks, lossy decoding, Unicode trimming.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::host {

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 with every ill-formed sequence replaced by U+FFFD, one replacement for each
// maximal ill-formed subpart (the rule browsers and most libraries follow).
std::string decode_utf8_lossy(std::string_view bytes);

// The longest start of `text` (valid UTF-8) of at most `max_bytes` bytes that ends on a character
// boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// `text` (valid UTF-8) without the characters of Unicode's White_Space property at both ends.
std::string_view trim_unicode_whitespace(std::string_view text);

// Cuts what a child writes into lines as it arrives: a line ends at a line feed, and a carriage
// return right before that line feed is not part of it; bytes after the last line feed form a
// last line once the output has ended. Lines may be of any length.
class LineSplitter {
 public:
  // Adds bytes and calls `on_line(std::string&&)` for every line they complete. `on_line` may
  // answer false to stop; feed then answers false too and keeps nothing of what is left.
  template <class OnLine>
  bool feed(std::string_view bytes, OnLine&& on_line) {
    for (;;) {
      const auto end = bytes.find('\n');
      if (end == std::string_view::npos) break;
      partial_.append(bytes.substr(0, end));
      bytes.remove_prefix(end + 1);
      if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
      std::string line = std::move(partial_);
      partial_.clear();
      if (!on_line(std::move(line))) return false;
    }
    partial_.append(bytes);
    return true;
  }

  // At the end of the output: the bytes after the last line feed, when there are any.
  std::optional<std::string> finish() {
    if (partial_.empty()) return std::nullopt;
    std::string last = std::move(partial_);
    partial_.clear();
    return last;
  }

 private:
  std::string partial_;
};

}  // namespace kiv::host
