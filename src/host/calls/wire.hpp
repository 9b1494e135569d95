// Host-internal: what the host and our module in the web process say to each other about a
// page's calls, byte for byte. Plain functions, so the texts are tested without a web view.
//
// Messages (WebKitUserMessage names, each with its parameters):
//   kCall       web process -> view   one byte string, the call text below
//     kAnswer   its reply             one byte string, the answer text below
//   kEvents     view -> web process   (document id, its origin, a JSON array of event messages as
//                                     a byte string)
//     kDelivered  its reply, empty, once the page has taken them
// Page texts travel as byte strings: GVariant's strings must be valid UTF-8 and stop at a NUL,
// and a page's text need not be either.
//
// Texts:
//   call:    <caller origin> "\n" <document id> "\n" <percent-encoded invoke key> "\n" <JSON arguments>
//   answer:  "1" <JSON result>  |  "0" <error text>
// The origin and the document id are written by the module's isolated world from the sending
// document itself; the rest comes from the page and is checked by the router.
#pragma once

#ifndef KIV_HOST_INTERNALS
#error "a header internal to the host: outside src/host, include the public headers (host/...)"
#endif

#include "host/gobject.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kiv::host::wire {

inline constexpr const char* kCall = "kiv-call";
inline constexpr const char* kAnswer = "kiv-answer";
inline constexpr const char* kEvents = "kiv-events";
inline constexpr const char* kDelivered = "kiv-delivered";

// The module's start-up data: the relay script it runs in its isolated world of every frame.
inline constexpr const char* kStartupType = "(s)";

// A new floating byte-string value holding a copy of `text`.
inline GVariant* bytestring(std::string_view text) {
  GBytesPtr bytes(g_bytes_new(text.data(), text.size()));
  return g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes.get(), TRUE);
}

// The text of a byte-string value, empty for anything else; valid as long as `value`.
inline std::string_view bytestring_text(GVariant* value) {
  if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING)) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_variant_get_fixed_array(value, &size, 1));
  return {data ? data : "", size};
}

struct CallMessage {
  std::string origin;
  std::string document;
  std::string key;        // decoded; empty when the page's escapes do not decode
  std::string_view body;  // the JSON arguments as sent; points into the message
};

// Calls whose arguments are larger than this are refused unread.
inline constexpr std::size_t kMaxCallArguments = 64u * 1024u * 1024u;

// Splits a call; nullopt when it lacks one of its three separators.
std::optional<CallMessage> parse_call_message(std::string_view message);

// Inline: our module in the web process writes answers too, and links none of the host.
inline std::string answer_message(bool ok, std::string_view text) {
  std::string answer;
  answer.reserve(text.size() + 1);
  answer.push_back(ok ? '1' : '0');
  answer.append(text);
  return answer;
}

}  // namespace kiv::host::wire
