// The origin of a URL, as a value: what the web engine gives a document of that URL as its
// origin, and writes in its self.origin. Calls are admitted by comparing the origin the engine
// stamps on them with origins read here, so this follows the engine, not only the standard:
// - http, https, ws, wss, ftp: scheme, host and port (none when it is the scheme's default);
// - blob: the origin of the URL inside it ("blob:https://a.example/x" is https://a.example);
// - about:, data: and file: opaque, written "null";
// - every other scheme, our page scheme too: scheme, host (lowercased) and port, even when the
//   host is empty ("kivapp://localhost", "kiv://channel", "mailto://");
// - a URL that does not parse: opaque.
#pragma once

#include "base/url.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

class Origin {
 public:
  // An opaque origin.
  Origin() = default;

  static Origin of(std::string_view url);
  static Origin of(const ParsedUrl& url);

  bool is_opaque() const { return opaque_; }

  // "https://kiv.example", "http://127.0.0.1:8080", "kivapp://localhost"; "null" when opaque.
  std::string serialize() const;

  // Whether the two are one origin. An opaque origin is not the same as any other, nor as an
  // opaque origin read from another URL.
  bool same_origin(const Origin& other) const;

 private:
  bool opaque_ = true;
  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;
};

}  // namespace kiv
