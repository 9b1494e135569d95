/*
 * Reads the origin out of a URL, writes it as text and compares two of them. Whatever yields no
 * usable origin falls back to the default Origin, which is opaque.
 */
#include "base/origin.hpp"

#include <algorithm>

namespace kiv {
namespace {

bool has_opaque_origin(std::string_view scheme) { return scheme == "about" || scheme == "data" || scheme == "file"; }

}  // namespace

Origin Origin::of(std::string_view url) {
  auto parsed = parse_url(url);
  return parsed ? of(*parsed) : Origin();
}

Origin Origin::of(const ParsedUrl& url) {
  if (url.scheme == "blob") {
    auto inner = parse_url(url.path);
    // A blob URL inside another is opaque, which also limits the recursion to one step.
    return inner && inner->scheme != "blob" ? of(*inner) : Origin();
  }
  if (has_opaque_origin(url.scheme)) return Origin();
  Origin origin;
  origin.opaque_ = false;
  origin.scheme_ = url.scheme;
  // A special host is lowercase already; the engine lowercases the opaque host of other schemes.
  origin.host_ = url.host;
  std::transform(origin.host_.begin(), origin.host_.end(), origin.host_.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  origin.port_ = url.port;
  return origin;
}

std::string Origin::serialize() const {
  if (opaque_) return "null";
  std::string text = scheme_ + "://" + host_;
  if (port_) text += ":" + std::to_string(*port_);
  return text;
}

bool Origin::same_origin(const Origin& other) const {
  // Because both sides must be non-opaque, an opaque origin is not even the same as itself,
  // although both serialise to "null".
  return !opaque_ && !other.opaque_ && scheme_ == other.scheme_ && host_ == other.host_ && port_ == other.port_;
}

}  // namespace kiv
