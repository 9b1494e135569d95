// The installer's output, cleaned: lines cut from a byte stream, terminal control sequences
// removed, white space trimmed and the pairing code picked out. Plain functions, no I/O.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::server_setup {

// What precedes the pairing code in the installer's output.
inline constexpr std::string_view kPairingMarker = "link?code=";

// Whether `bytes` are well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool is_utf8(std::string_view bytes);

// Removes terminal control sequences from one line of valid UTF-8. A carriage return outside a
// sequence drops what came before it, so only the last state of a redrawn line stays. The
// result is never longer than the input.
std::string strip_ansi(std::string_view line);

// `text` without the characters of Unicode's White_Space property at either end.
std::string_view trim_white_space(std::string_view text);

// The pairing code after the first marker in `text`: four letters or digits, a hyphen, four
// letters or digits, in upper case. Nothing when the first marker is not followed by one.
std::optional<std::string> pairing_code(std::string_view text);

// A raw line as it should be shown: stripped and trimmed. Nothing for a line that ends up empty.
std::optional<std::string> clean_line(std::string_view line);

// Cuts a byte stream into lines. A line ends at a line feed, which is removed together with one
// carriage return right before it; bytes after the last line feed form a last line at the end.
class LineSplitter {
 public:
  // Hands every line completed by `bytes` to `on_line` (a std::string_view, valid during the
  // call), in order.
  template <class OnLine>
  void feed(std::string_view bytes, OnLine&& on_line) {
    while (!bytes.empty()) {
      const std::size_t feed_at = bytes.find('\n');
      if (feed_at == std::string_view::npos) {
        pending_.append(bytes);
        return;
      }
      if (pending_.empty()) {
        on_line(without_carriage_return(bytes.substr(0, feed_at)));
      } else {
        pending_.append(bytes.substr(0, feed_at));
        on_line(without_carriage_return(pending_));
        pending_.clear();
      }
      bytes.remove_prefix(feed_at + 1);
    }
  }

  // At the end of the stream: the last line when bytes follow the last line feed.
  std::optional<std::string> finish();

 private:
  static std::string_view without_carriage_return(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  std::string pending_;
};

}  // namespace kiv::server_setup
