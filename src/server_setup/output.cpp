#include "server_setup/output.hpp"

#include "host/text.hpp"

#include <algorithm>

namespace kiv::server_setup {
namespace {

constexpr char kEscape = '\x1b';
constexpr char kBell = '\x07';

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_alphanumeric(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9'); }

// The length of the UTF-8 sequence that the lead byte `lead` begins.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Whether `byte` continues a UTF-8 sequence.
bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The length of `text` without a character cut short at its end.
std::size_t whole_characters(std::string_view text) {
  std::size_t start = text.size();
  // A sequence is at most four bytes: look back over at most three continuation bytes.
  for (int back = 0; start > 0 && back < 4; ++back) {
    --start;
    if (!is_continuation(text[start])) {
      const auto lead = static_cast<unsigned char>(text[start]);
      return lead >= 0xC0 && start + sequence_length(lead) > text.size() ? start : text.size();
    }
  }
  return text.size();
}

}  // namespace

std::optional<std::string> OutputLines::finish() {
  if (partial_.empty()) return std::nullopt;
  return take();
}

void OutputLines::keep(std::string_view bytes) {
  const std::size_t room = limit_ - std::min(limit_, partial_.size());
  if (bytes.size() > room) {
    cut_ = true;
    bytes = bytes.substr(0, room);
  }
  partial_.append(bytes);
}

std::string OutputLines::take() {
  std::string line = std::move(partial_);
  partial_.clear();
  if (cut_) {
    line.resize(whole_characters(line));
  } else if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  cut_ = false;
  if (!host::is_valid_utf8(line)) {
    line = host::decode_utf8_lossy(line);
    // Each bad byte became three: the line may have grown past its bound.
    line.resize(host::utf8_prefix(line, limit_).size());
  }
  return line;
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
  const std::string_view kept = host::trim_unicode_whitespace(stripped);
  if (kept.empty()) return std::nullopt;
  if (kept.size() != stripped.size()) {
    const std::size_t front = static_cast<std::size_t>(kept.data() - stripped.data());
    stripped.erase(front + kept.size());
    stripped.erase(0, front);
  }
  return stripped;
}

}  // namespace kiv::server_setup
