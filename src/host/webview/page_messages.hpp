// Host-internal: what the UI process and our module in the web process say to each other. Calls
// go up as kCallMessage (one string: origin, document id, key and arguments, see
// call_message.hpp) and are answered with one string; events come down as kEventsMessage (the
// document id, its origin and a JSON array of messages) and are answered with whether that
// document still listened.
#pragma once

#ifndef KIV_HOST_INTERNALS
#error "a header internal to the host: outside src/host, include the public headers (host/...)"
#endif

namespace kiv::host::page_messages {

inline constexpr const char* kCall = "kiv-call";
inline constexpr const char* kAnswer = "kiv-answer";
inline constexpr const char* kEvents = "kiv-events";
inline constexpr const char* kDelivered = "kiv-delivered";

// The module's start-up data: the relay script it runs in its isolated world of every frame.
inline constexpr const char* kStartupType = "(s)";

}  // namespace kiv::host::page_messages
