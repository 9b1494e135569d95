// Host-internal: what the UI process and our module in the web process say to each other. Calls
// go up as kCall (one byte string: origin, document id, key and arguments, see call_message.hpp)
// and are answered with one byte string (kAnswer); events come down as kEvents (the document id,
// its origin and a JSON array of messages as a byte string) and are answered, empty, once the
// page has taken them (kDelivered). Page texts travel as byte strings: GVariant's strings must be
// valid UTF-8 and stop at a NUL, and a page's text need not be either.
#pragma once

#ifndef KIV_HOST_INTERNALS
#error "a header internal to the host: outside src/host, include the public headers (host/...)"
#endif

#include <glib.h>

#include <string_view>

namespace kiv::host::page_messages {

inline constexpr const char* kCall = "kiv-call";
inline constexpr const char* kAnswer = "kiv-answer";
inline constexpr const char* kEvents = "kiv-events";
inline constexpr const char* kDelivered = "kiv-delivered";

// The module's start-up data: the relay script it runs in its isolated world of every frame.
inline constexpr const char* kStartupType = "(s)";

// A new floating byte-string value holding a copy of `text`.
inline GVariant* bytestring(std::string_view text) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  GVariant* value = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE);
  g_bytes_unref(bytes);
  return value;
}

// The text of a byte-string value, empty for anything else; valid as long as `value`.
inline std::string_view bytestring_text(GVariant* value) {
  if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING)) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_variant_get_fixed_array(value, &size, 1));
  return {data ? data : "", size};
}

}  // namespace kiv::host::page_messages
