// The text a page's call travels as between our module in the web process and the host, and the
// text the answer travels back as. Plain functions, so they are tested without a web view.
//
//   call:    <caller origin> "\n" <document id> "\n" <percent-encoded invoke key> "\n" <JSON arguments>
//   answer:  "1" <JSON result>  |  "0" <error text>
//
// The origin and the document id are written by the module's isolated world from the sending
// document itself; the rest comes from the page and is checked here.
#pragma once

#ifndef KIV_HOST_INTERNALS
#error "a header internal to the host: outside src/host, include the public headers (host/...)"
#endif

#include <optional>
#include <string>
#include <string_view>

namespace kiv::host {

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

std::string answer_message(bool ok, std::string_view text);

}  // namespace kiv::host
