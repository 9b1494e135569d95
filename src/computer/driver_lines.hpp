// The driver's output cut into lines, with a bound on how much of a line is kept, and what can
// be read of a line that is not kept or cannot be parsed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::computer {

// Reads, as the bytes of one line go by and without keeping them, how deep the line nests and
// the id a JSON-RPC answer in it would have: the value of the key "id" of the top-level object,
// when written with digits only and within 64 bits (the last such key counts, as in a parse).
// It checks no more of the JSON than that needs: it serves lines too large to keep or too deep
// to parse, so that the request they answer fails at once instead of waiting out its limit.
class AnswerScan {
 public:
  void feed(std::string_view bytes);
  // Once the whole line went by: the id, when the top-level object ended and nothing followed.
  std::optional<std::uint64_t> id() const;
  // While the line goes by: the id read so far at the top level of an object that still reads
  // as one. A line that is not kept can answer nothing else, so its request may fail now.
  std::optional<std::uint64_t> id_so_far() const;
  // The deepest nesting seen.
  std::size_t depth() const { return deepest_; }

 private:
  void outside_string(char c);
  void key_char(char c);
  void number_ended(char c);

  enum class Top : std::uint8_t { Before, Object, Other, Closed, Broken };
  Top top_ = Top::Before;
  std::size_t depth_ = 0, deepest_ = 0;
  bool in_string_ = false, escaped_ = false;
  // At the top level of the object: a key is due (after "{" or ","), one is being read, and
  // whether the last key read was "id".
  bool key_due_ = false, in_key_ = false, key_is_id_ = false;
  // The key decoded so far (only its first 3 bytes matter), and a \u escape in it.
  char key_[3] = {};
  std::size_t key_length_ = 0;
  int unicode_left_ = 0;
  std::uint32_t unicode_ = 0;
  // The value of an "id" key: due after its colon, then its digits.
  bool id_value_due_ = false, in_number_ = false, number_bad_ = false;
  std::size_t number_digits_ = 0;
  std::uint64_t number_ = 0;
  std::optional<std::uint64_t> id_;
};

// Cuts the driver's output into lines as it arrives: a line ends at a line feed, a carriage
// return right before it is no part of it, and the bytes after the last one form a last line.
// A line longer than `max_bytes` (before its line feed) is not kept: once it passes the bound
// what was kept of it is let go, and only its id is read as the rest goes by. The request it
// answers is named as soon as its id has been read, not at the line's end: a line that never
// ends must not hold its request until its time limit.
class DriverLines {
 public:
  explicit DriverLines(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // Calls `on_line(std::string&&)` for each line kept, which may answer false to stop (feed then
  // answers false too), and `on_dropped(std::optional<std::uint64_t> id)` once for each line that
  // was too long: with its id as soon as that has been read, else with none at the line's end.
  template <class OnLine, class OnDropped>
  bool feed(std::string_view bytes, OnLine&& on_line, OnDropped&& on_dropped) {
    for (;;) {
      const auto end = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, end);
      if (dropping_) {
        // Once its request is named, the rest of the line is of no use.
        if (!reported_) {
          scan_.feed(piece);
          report_id(on_dropped);
        }
      } else if (partial_.size() + piece.size() > max_bytes_) {
        dropping_ = true;
        reported_ = false;
        scan_ = AnswerScan();
        scan_.feed(partial_);
        scan_.feed(piece);
        std::string().swap(partial_);
        report_id(on_dropped);
      } else {
        // Grown by hand so that the buffer, too, stays within the bound.
        const std::size_t size = partial_.size() + piece.size();
        if (size > partial_.capacity()) partial_.reserve(std::min(max_bytes_, std::max(size, 2 * partial_.size())));
        partial_.append(piece);
      }
      if (end == std::string_view::npos) return true;
      bytes.remove_prefix(end + 1);
      if (!end_line(on_line, on_dropped)) return false;
    }
  }

  // At the end of the output: the last line, if any.
  template <class OnLine, class OnDropped>
  void finish(OnLine&& on_line, OnDropped&& on_dropped) {
    if (dropping_ || !partial_.empty()) end_line(on_line, on_dropped);
  }

 private:
  template <class OnLine, class OnDropped>
  bool end_line(OnLine& on_line, OnDropped& on_dropped) {
    if (dropping_) {
      dropping_ = false;
      if (!reported_) on_dropped(scan_.id());
      return true;
    }
    if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
    std::string line = std::move(partial_);
    partial_.clear();
    return on_line(std::move(line));
  }

  template <class OnDropped>
  void report_id(OnDropped& on_dropped) {
    if (reported_) return;
    if (const auto id = scan_.id_so_far()) {
      reported_ = true;
      on_dropped(id);
    }
  }

  std::size_t max_bytes_;
  std::string partial_;
  bool dropping_ = false;
  bool reported_ = false;  // the dropped line's request has been named
  AnswerScan scan_;
};

}  // namespace kiv::computer
