// The pages the program carries inside itself (splash/), Brotli-compressed, and how a request
// of our page scheme is answered from them.
#pragma once

#include "host/app.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::config {

// Stored (compressed) bytes of one page.
using StoredBytes = std::span<const std::uint8_t>;

class EmbeddedPages {
 public:
  // The pages compiled into the program: "/callout.html" and "/index.html".
  EmbeddedPages();
  // Any other table, keyed like the shipped one ("/" + path); the bytes must outlive it.
  explicit EmbeddedPages(std::map<std::string, StoredBytes, std::less<>> entries);

  // The decoded page under exactly `key`, freshly decoded into its own buffer; nothing when
  // no page has the key or its bytes are not one complete Brotli stream.
  std::optional<std::string> get(std::string_view key) const;
  // Every (key, stored bytes) pair, still compressed, in key order.
  std::vector<std::pair<std::string_view, StoredBytes>> iter() const;
  // Content-security hashes that apply to the page: none for any page.
  std::vector<std::string> csp_hashes(std::string_view key) const;

 private:
  std::map<std::string, StoredBytes, std::less<>> entries_;
};

// Answers one request of our page scheme (kiv::host::kPageOrigin + path) from `pages`.
// `window_origin` is the origin of the window that asked; it goes into
// "Access-Control-Allow-Origin". Paths that match no page get the boot page.
host::PageResponse serve_page(const EmbeddedPages& pages, std::string_view request_url, std::string_view window_origin);

// The host's page source over a shared table.
host::PageSource page_source(std::shared_ptr<const EmbeddedPages> pages);

// Percent-decodes `text` and reads the bytes as UTF-8, putting U+FFFD in place of every
// invalid sequence. A '%' not followed by two hex digits stays as it is.
std::string percent_decode_lossy(std::string_view text);

namespace detail {

// Written at build time by config/tools/embed_assets.cpp.
struct StoredPage {
  const char* key;
  const unsigned char* data;
  std::size_t size;
};
extern const StoredPage kStoredPages[];
extern const std::size_t kStoredPageCount;
extern const unsigned char kDefaultWindowIconRgba[32 * 32 * 4];

}  // namespace detail

}  // namespace kiv::config
