// The remote-origin pattern of a grant, compiled from the text
// of WEB_CLIENT_BASE.
//
// The text is read as a URL Pattern constructor string whose pathname ("", or "/"), search and
// hash are wildcards. Only what such a base can hold is supported: a special scheme with a
// host (http, https, ws, wss, ftp), the host, an optional port and an optional "/". The
// compiled pattern accepts a page URL exactly when, after URL parsing, its scheme, host and
// port equal the base's (an explicit default port equals none; hosts compare after the
// parser's lowercasing and IDNA) and it carries no user name or password; path, query and fragment may
// be anything. So `https://kiv.example` accepts `https://kiv.example`, `.../app?ch=1#msg/2`
// and `https://KIV.example:443/x`, and refuses `http://kiv.example`, `https://kiv.example:8443`,
// `https://a.kiv.example`, `https://kiv.example.evil.example`, `https://evil.example/?kiv.example`
// and `https://kiv.example@evil.example` or `https://user@kiv.example`.
//
// That is narrower than the URL Pattern standard, whose constructor string leaves the user
// name and password components as wildcards: a URL with credentials is refused here.
//
// Compile errors: a text that does not parse as a URL, a scheme other than the five above, an
// empty host, user-info, a path other than "/", a query or fragment, and any URL-pattern
// syntax character (`*`, `(`, `)`, `{`, `}`, `+`) or whitespace in the text.
#pragma once

#include "base/result.hpp"
#include "base/url.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::config {

class OriginPattern {
 public:
  static Result<OriginPattern> compile(std::string_view text);

  // The text the pattern was made from.
  const std::string& text() const { return text_; }
  // The serialised origin the pattern admits ("https://kiv.example", "http://127.0.0.1:8080").
  const std::string& origin() const { return origin_; }

  bool matches(std::string_view url) const;
  bool matches(const ParsedUrl& url) const;

  friend bool operator==(const OriginPattern& a, const OriginPattern& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string origin_;
};

}  // namespace kiv::config
