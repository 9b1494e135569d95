/*
 * Keeps a table of compressed pages and turns request URLs into page responses. A request is
 * stripped of its query, origin and outer slashes, percent-decoded, and tried under several keys
 * in turn; the first page that decodes is sent. Decompression happens on each lookup and nothing
 * is cached, so a lookup leaves the table unchanged. The callback made for the host shares
 * ownership of the table.
 */
#include "config/embedded_pages.hpp"

#include <brotli/decode.h>

#include <array>

namespace kiv::config {
namespace {

std::map<std::string, StoredBytes, std::less<>> shipped_entries() {
  std::map<std::string, StoredBytes, std::less<>> entries;
  for (std::size_t i = 0; i < detail::kStoredPageCount; ++i) {
    const detail::StoredPage& page = detail::kStoredPages[i];
    // Only a view of the bytes is stored, which works because the page arrays are static data. If
    // a key appeared twice, emplace would keep the first entry.
    entries.emplace(page.key, StoredBytes(page.data, page.size));
  }
  return entries;
}

// The bytes decoded as exactly one complete Brotli stream.
std::optional<std::string> brotli_decode(StoredBytes stored) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  const std::uint8_t* next_in = stored.data();
  std::size_t available_in = stored.size();
  std::string out;
  std::array<std::uint8_t, 16384> buffer;
  bool complete = false;
  for (;;) {
    // The output window is reset on every pass because the bytes of the last pass have already
    // been appended to the result. A page larger than 16384 bytes therefore takes several passes
    // through the same buffer.
    std::uint8_t* next_out = buffer.data();
    std::size_t available_out = buffer.size();
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    // Append before looking at the result: the final, successful call can deliver bytes too.
    out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(next_out - buffer.data()));
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // Done: a finished stream with nothing after it. A truncated stream asks for more input.
    complete = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
    break;
  }
  // The loop has no early return, so this one call releases the decoder for complete and broken
  // streams alike.
  BrotliDecoderDestroyInstance(state);
  if (!complete) return std::nullopt;
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends `bytes` read as UTF-8, one U+FFFD for each maximal invalid subsequence.
void append_utf8_lossy(std::string& out, std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // A length of 0 marks a byte that cannot start a sequence, such as a stray continuation byte
    // or 0xC0. The narrowed second-byte ranges keep out overlong forms, surrogates and values
    // above U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b == 0xE0) {
      length = 3, low = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      length = 3;
    } else if (b == 0xED) {
      length = 3, high = 0x9F;
    } else if (b == 0xF0) {
      length = 4, low = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      length = 4;
    } else if (b == 0xF4) {
      length = 4, high = 0x8F;
    }
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Counts the bytes that form a valid start. For E2 82 41 it stops at 2, so one U+FFFD replaces
    // E2 82, and 41 is then read afresh as the letter A.
    std::size_t good = 1;
    while (good < length && i + good < bytes.size()) {
      auto c = static_cast<unsigned char>(bytes[i + good]);
      unsigned char lo = good == 1 ? low : 0x80, hi = good == 1 ? high : 0xBF;
      if (c < lo || c > hi) break;
      ++good;
    }
    if (good == length) {
      out.append(bytes.substr(i, length));
    } else {
      out += kReplacement;
    }
    i += good;
  }
}

}  // namespace

EmbeddedPages::EmbeddedPages() : entries_(shipped_entries()) {}

EmbeddedPages::EmbeddedPages(std::map<std::string, StoredBytes, std::less<>> entries) : entries_(std::move(entries)) {}

std::optional<std::string> EmbeddedPages::get(std::string_view key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return brotli_decode(it->second);
}

std::vector<std::pair<std::string_view, StoredBytes>> EmbeddedPages::iter() const {
  std::vector<std::pair<std::string_view, StoredBytes>> pairs;
  pairs.reserve(entries_.size());
  for (const auto& [key, bytes] : entries_) pairs.emplace_back(key, bytes);
  return pairs;
}

std::vector<std::string> EmbeddedPages::csp_hashes(std::string_view) const { return {}; }

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound needs both digits inside the text: in "%41" the index 2 is below the size 3, while
    // "%4" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  // UTF-8 is checked only after all escapes are decoded, since one character may be spread over
  // several, as in %C3%A9.
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes);
  return out;
}

host::PageResponse serve_page(const EmbeddedPages& pages, std::string_view request_url,
                              std::string_view window_origin) {
  // The cut comes before percent-decoding, so an escaped %3F or %23 stays part of the path.
  std::string_view url = request_url.substr(0, request_url.find_first_of("?#"));
  std::string_view prefix = host::kPageOrigin;
  // A URL outside the page origin leaves an empty rest and so ends up at index.html.
  std::string_view rest = url.substr(0, prefix.size()) == prefix ? url.substr(prefix.size()) : std::string_view();
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string path = percent_decode_lossy(rest);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  std::vector<std::pair<std::string, std::string>> headers{{"Access-Control-Allow-Origin", std::string(window_origin)}};
  // For the path "callout" the key "/callout" misses and "/callout.html" is served. A page that
  // fails to decode counts as a miss too, and the search moves on to the next key.
  for (const std::string& key :
       {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
    if (auto page = pages.get(key)) return {200, "text/html", std::move(headers), std::move(*page)};
  }
  // Reached only when even "/index.html" is absent or cannot be decoded. The headers are still
  // intact here, because the loop moves them only while returning.
  return {500, "text/plain", std::move(headers), "asset not found: " + path};
}

host::PageSource page_source(std::shared_ptr<const EmbeddedPages> pages) {
  return {[pages = std::move(pages)](std::string_view request_url, std::string_view window_origin) {
    return serve_page(*pages, request_url, window_origin);
  }};
}

}  // namespace kiv::config
