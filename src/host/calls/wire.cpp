/*
 * Splits a call text at its first three newlines into origin, document id, key and body,
 * unescaping the key through GLib.
 */
#include "calls/wire.hpp"

#include "host/gobject.hpp"

namespace kiv::host::wire {
namespace {

// encodeURIComponent's inverse; GLib refuses a stray '%' and an escaped NUL, as we must.
std::string percent_decode(std::string_view text) {
  GCharPtr decoded(g_uri_unescape_segment(text.data(), text.data() + text.size(), nullptr));
  return decoded ? std::string(decoded.get()) : std::string();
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
  // In "a\nb\nc%20d\n{}" the separators sit at 1, 3 and 9, so the key is the five characters from
  // 4, decoded to "c d", and the body starts at 10. A key that does not decode still yields a
  // message.
  call.key = percent_decode(message.substr(document_end + 1, key_end - document_end - 1));
  call.body = message.substr(key_end + 1);
  return call;
}

}  // namespace kiv::host::wire
