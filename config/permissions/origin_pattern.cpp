/*
 * Compiles a configured base URL into scheme, host and port, and tests page URLs against them.
 * compile checks the raw text, then the parsed parts, and fills the pattern only when nothing was
 * refused. The text form of matches tries the stored origin first and otherwise parses and hands
 * over to the other form.
 */
#include "config/permissions/origin_pattern.hpp"

#include "base/origin.hpp"

namespace kiv::config {

Result<OriginPattern> OriginPattern::compile(std::string_view text) {
  auto refuse = [&](std::string_view why) {
    return kiv::fail("invalid remote-origin pattern \"" + std::string(text) + "\": " + std::string(why));
  };
  if (text.empty()) return refuse("the text is empty");
  for (char c : text) {
    // Without the cast, UTF-8 bytes from 0x80 up could be negative and count as control
    // characters.
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return refuse("it holds whitespace or a control character");
    if (c == '*' || c == '(' || c == ')' || c == '{' || c == '}' || c == '+') {
      return refuse("URL-pattern syntax is not supported; give a plain base URL");
    }
  }
  auto url = parse_url(text);
  if (!url) return refuse("it does not parse as a URL");
  if (!url->special || url->scheme == "file") {
    return refuse("the scheme must be one of http, https, ws, wss, ftp");
  }
  // A special scheme must be followed by "//" in a base URL ("https:kiv.example" parses, but
  // is not what anybody means).
  std::string_view after_scheme = text.substr(url->scheme.size() + 1);
  if (after_scheme.substr(0, 2) != "//") return refuse("the scheme must be followed by \"//\"");
  if (url->host.empty()) return refuse("the host is empty");
  if (text.find('@') != std::string_view::npos) return refuse("it names user credentials");
  if (url->path != "/") return refuse("it has a path; the base is a scheme and a host only");
  if (url->query) return refuse("it has a query");
  if (url->fragment) return refuse("it has a fragment");

  OriginPattern pattern;
  pattern.text_ = std::string(text);
  pattern.scheme_ = url->scheme;
  pattern.host_ = url->host;
  pattern.port_ = url->port;
  pattern.origin_ = Origin::of(*url).serialize();
  return pattern;
}

bool OriginPattern::matches(const ParsedUrl& url) const {
  // Two absent ports compare equal; an absent port never equals a given one.
  return url.scheme == scheme_ && url.has_host && !url.has_credentials() && url.host == host_ && url.port == port_;
}

bool OriginPattern::matches(std::string_view url) const {
  // The engine reports the sender's serialised origin; that one needs no parsing.
  if (url == origin_) return true;
  auto parsed = parse_url(url);
  return parsed && matches(*parsed);
}

}  // namespace kiv::config
