// Lines of the installer's output: cut from the stream with a bound on their length, cleaned of
// terminal control sequences and surrounding white space, and the pairing code picked out.
// Plain functions, no I/O.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::server_setup {

// What precedes the pairing code in the installer's output.
inline constexpr std::string_view kPairingMarker = "link?code=";

// The most of one output line that is kept, in bytes: a stream that never writes a line feed
// must not grow a line without end. Far above any line an installer prints for a reader.
inline constexpr std::size_t kLineByteLimit = 64 * 1024;

// Cuts a stream into lines of text: a line ends at a line feed, and a carriage return right
// before that line feed is not part of it; bytes after the last line feed form a last line once
// the stream has ended. Of each line only the first `limit` bytes are kept, cut back so that no
// half character is left; the rest, up to the next line feed, is dropped as it arrives. Bytes
// that are not UTF-8 come out as U+FFFD, and a line never comes out longer than `limit`.
class OutputLines {
 public:
  explicit OutputLines(std::size_t limit = kLineByteLimit) : limit_(limit) {}

  // Adds bytes and calls `on_line(std::string&&)` for every line they complete.
  template <class OnLine>
  void feed(std::string_view bytes, OnLine&& on_line) {
    for (;;) {
      const std::size_t end = bytes.find('\n');
      keep(bytes.substr(0, end));
      if (end == std::string_view::npos) return;
      bytes.remove_prefix(end + 1);
      on_line(take());
    }
  }

  // At the end of the stream: the bytes after the last line feed, when there are any.
  std::optional<std::string> finish();

 private:
  void keep(std::string_view bytes);
  std::string take();

  std::size_t limit_;
  std::string partial_;
  bool cut_ = false;  // bytes of the line being read were dropped
};

// Removes terminal control sequences from one line of valid UTF-8. A carriage return outside a
// sequence drops what came before it, so only the last state of a redrawn line stays. The
// result is never longer than the input.
std::string strip_ansi(std::string_view line);

// The pairing code after the first marker in `text`: four letters or digits, a hyphen, four
// letters or digits, in upper case. Nothing when the first marker is not followed by one.
std::optional<std::string> pairing_code(std::string_view text);

// A raw line as it should be shown: stripped, and trimmed of Unicode white space. Nothing for a
// line that ends up empty.
std::optional<std::string> clean_line(std::string_view line);

}  // namespace kiv::server_setup
