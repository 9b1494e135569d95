// A small URL parser after the WHATWG URL standard: scheme, credentials, host and port are
// parsed as the standard does (special schemes lowercase and decode their host, turn a domain
// that is not ASCII into its IDNA form, read IPv4 in all its numeric forms and IPv6, drop the
// default port); path, query and fragment are split off but kept as written. Origins are read
// from it in base/origin.hpp.
//
// IDNA is GLib's, which gives the web engine's answers (ß and ς kept, compatibility forms and
// full-width dots mapped) but for one thing: a host the engine refuses for the joiner or bidi
// rules, or for an ill-formed "xn--" label, still reads here. The engine never hands over such
// a URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

struct ParsedUrl {
  std::string scheme;     // lowercase, without the ':'
  bool special = false;   // http, https, ws, wss, ftp, file
  bool has_host = false;  // an authority ("//...") was present
  std::string username;   // as written (not decoded)
  std::string password;
  // The serialised host: a lowercase ASCII domain, a dotted IPv4 address, "[...]" around a
  // compressed IPv6 address, or an opaque host of a non-special scheme as written.
  std::string host;
  std::optional<std::uint16_t> port;  // absent when not given or the scheme's default
  std::string path;                   // "/..." or an opaque path ("blank" of about:blank)
  bool opaque_path = false;
  std::optional<std::string> query;     // without the '?'
  std::optional<std::string> fragment;  // without the '#'

  bool has_credentials() const { return !username.empty() || !password.empty(); }
};

// The default port of a special scheme (none for file and for non-special schemes).
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

// Parses an absolute URL (there is no base URL). Never throws.
std::optional<ParsedUrl> parse_url(std::string_view input);

// The URL written out as the standard serialises it: "." and ".." path segments resolved, and
// path, query, fragment, credentials and an opaque host percent-encoded with the standard's
// sets. Bytes of 0x7F and above are always escaped, so text that is not UTF-8 comes out as
// escapes too; an existing escape, valid or not, stays as written.
std::string serialize_url(const ParsedUrl& url);

// The parts of a host parser exposed for tests.
std::optional<std::string> parse_ipv4(std::string_view host);             // dotted serialisation
std::optional<std::string> parse_ipv6(std::string_view inside_brackets);  // compressed, no brackets

}  // namespace kiv
