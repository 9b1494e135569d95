/*
 * Splits a call text into origin, document id, decoded key and argument body, and builds the
 * answer text with its one-character success mark.
 */
#include "core/call_message.hpp"

namespace kiv::host {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// encodeURIComponent's inverse. A stray '%' or an escaped NUL does not decode.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie within the text: a closing "%4" is refused, while "%41" just fits and
    // gives 4 * 16 + 1 = 65, 'A'.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<CallMessage> parse_call_message(std::string_view message) {
  const auto origin_end = message.find('\n');
  if (origin_end == std::string_view::npos) return std::nullopt;
  const auto document_end = message.find('\n', origin_end + 1);
  if (document_end == std::string_view::npos) return std::nullopt;
  const auto key_end = message.find('\n', document_end + 1);
  if (key_end == std::string_view::npos) return std::nullopt;
  CallMessage call;
  call.origin = std::string(message.substr(0, origin_end));
  call.document = std::string(message.substr(origin_end + 1, document_end - origin_end - 1));
  // Bad escapes give an empty key, not nullopt, which is kept for a missing separator.
  call.key = percent_decode(message.substr(document_end + 1, key_end - document_end - 1)).value_or(std::string());
  // The body runs to the end, so further newlines stay in it. It is a view, so the buffer behind
  // `message` must outlive the result.
  call.body = message.substr(key_end + 1);
  return call;
}

std::string answer_message(bool ok, std::string_view text) {
  std::string answer;
  answer.reserve(text.size() + 1);
  answer.push_back(ok ? '1' : '0');
  answer.append(text);
  return answer;
}

}  // namespace kiv::host
