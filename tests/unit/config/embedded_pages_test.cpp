#include "config/embedded_pages.hpp"
#include "config/settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::config {
namespace {

constexpr const char* kOrigin = "kivapp://localhost";

std::string stored_text(StoredBytes bytes) { return std::string(bytes.begin(), bytes.end()); }

const std::string& boot_page() {
  static const std::string page = EmbeddedPages().get("/index.html").value();
  return page;
}

const std::string& callout_page() {
  static const std::string page = EmbeddedPages().get("/callout.html").value();
  return page;
}

void expect_only_cors_header(const host::PageResponse& response, const std::string& origin) {
  ASSERT_EQ(response.headers.size(), 1u);
  EXPECT_EQ(response.headers[0].first, "Access-Control-Allow-Origin");
  EXPECT_EQ(response.headers[0].second, origin);
  for (const auto& [name, value] : response.headers) EXPECT_NE(name, "Content-Security-Policy");
}

TEST(EmbeddedPages, ServesEachRequestFromTheRightPage) {
  enum class Page { Boot, Callout };
  struct Case {
    std::string url;
    Page page;
  };
  const std::vector<Case> cases = {
      {"kivapp://localhost/index.html", Page::Boot},
      {"kivapp://localhost", Page::Boot},
      {"kivapp://localhost/", Page::Boot},
      {"kivapp://localhost/callout.html", Page::Callout},
      {"kivapp://localhost/callout.html/", Page::Callout},
      {"kivapp://localhost/callout", Page::Callout},
      {"kivapp://localhost/callout/", Page::Callout},
      {"kivapp://localhost/no/such/page", Page::Boot},
      {"kivapp://localhost/Callout.html", Page::Boot},  // keys are case-sensitive
      {"kivapp://localhost/callout.html?tab=1", Page::Callout},
      {"kivapp://localhost/callout.html#top", Page::Callout},
      {"kivapp://localhost/index.html?next=callout.html", Page::Boot},
      {"kivapp://localhost/index.html#/callout.html", Page::Boot},
      {"kivapp://localhost/?callout", Page::Boot},
      {"kivapp://localhost/%63allout.html", Page::Callout},
      {"kivapp://localhost/callout%2Ehtml", Page::Callout},
      {"kivapp://localhost/%2Fcallout.html", Page::Boot},  // only one leading '/' is dropped
      {"https://kiv.example/callout.html", Page::Boot},    // not our scheme and host: empty path
  };
  EmbeddedPages pages;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    host::PageResponse response = serve_page(pages, c.url, "https://kiv.example");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, "text/html");
    EXPECT_EQ(response.body, c.page == Page::Boot ? boot_page() : callout_page());
    expect_only_cors_header(response, "https://kiv.example");
  }
}

TEST(EmbeddedPages, TheCorsHeaderCarriesTheRequestingWindowsOrigin) {
  host::PageResponse response = serve_page(EmbeddedPages(), "kivapp://localhost/index.html", kOrigin);
  expect_only_cors_header(response, kOrigin);
  // The host's page source answers the same way.
  host::PageResponse via_source =
      page_source(std::make_shared<EmbeddedPages>()).serve("kivapp://localhost/callout", kOrigin);
  EXPECT_EQ(via_source.body, callout_page());
  expect_only_cors_header(via_source, kOrigin);
}

TEST(EmbeddedPages, TableHoldsExactlyTheTwoCompressedPagesWithoutHashes) {
  EmbeddedPages pages;
  auto pairs = pages.iter();
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, "/callout.html");
  EXPECT_EQ(pairs[1].first, "/index.html");
  for (const auto& [key, stored] : pairs) {
    SCOPED_TRACE(std::string(key));
    std::string decoded = pages.get(key).value();
    EXPECT_LT(stored.size(), decoded.size());
    EXPECT_EQ(stored_text(stored).find("<html"), std::string::npos) << "stored bytes are compressed";
    EXPECT_TRUE(pages.csp_hashes(key).empty());
  }
  EXPECT_TRUE(pages.csp_hashes("/nowhere.html").empty());
}

TEST(EmbeddedPages, GetFindsOnlyExactKeys) {
  EmbeddedPages pages;
  for (const char* key : {"index.html", "/INDEX.html", "/index", "", "/", "/index.html/"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(pages.get(key).has_value());
  }
}

TEST(EmbeddedPages, BootPageHandsOverToTheConfiguredWebClient) {
  const std::string& page = boot_page();
  EXPECT_NE(page.find(std::string("\"") + settings::kWebClientBase + "/app\""), std::string::npos);
  EXPECT_EQ(page.find("__KIV_WEB_CLIENT_BASE__"), std::string::npos);
  EXPECT_NE(page.find("Can't reach KIV."), std::string::npos);
  EXPECT_NE(page.find(">Retry</button>"), std::string::npos);
  EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(page.find("<title>KIV</title>"), std::string::npos);
  EXPECT_NE(page.find("method: 'HEAD', mode: 'no-cors'"), std::string::npos);
  // A server that never answers gets Retry after half a minute (the shipped time limit).
  EXPECT_NE(page.find("var probeLimitMs = 30000;"), std::string::npos);
  EXPECT_NE(page.find("location.replace(target)"), std::string::npos);
  EXPECT_NE(callout_page().find("<title>KIV</title>"), std::string::npos);
}

// A table whose boot page is damaged: requests that do not reach the callout page fail.
class DamagedBootPage : public ::testing::Test {
 protected:
  void SetUp() override {
    EmbeddedPages shipped;
    for (const auto& [key, stored] : shipped.iter()) {
      if (key == "/callout.html") callout_ = stored;
      if (key == "/index.html") index_.assign(stored.begin(), stored.end());
    }
    ASSERT_FALSE(callout_.empty());
    ASSERT_GT(index_.size(), 8u);
  }

  EmbeddedPages with_index(const std::vector<std::uint8_t>& index_bytes) {
    return EmbeddedPages({{"/callout.html", callout_}, {"/index.html", StoredBytes(index_bytes)}});
  }

  StoredBytes callout_;
  std::vector<std::uint8_t> index_;
};

TEST_F(DamagedBootPage, UndecodableBytesCountAsMissing) {
  std::vector<std::uint8_t> truncated(index_.begin(), index_.begin() + static_cast<std::ptrdiff_t>(index_.size() / 2));
  std::vector<std::uint8_t> trailing = index_;
  trailing.push_back(0x00);
  const std::vector<std::uint8_t> garbage = {'<', 'h', 't', 'm', 'l', '>'};
  const std::vector<std::uint8_t> empty;
  for (const std::vector<std::uint8_t>* bytes :
       std::vector<const std::vector<std::uint8_t>*>{&truncated, &trailing, &garbage, &empty}) {
    EXPECT_FALSE(with_index(*bytes).get("/index.html").has_value());
  }
  EXPECT_TRUE(with_index(index_).get("/index.html").has_value());
}

TEST_F(DamagedBootPage, EveryRequestOutsideTheCalloutPageAnswersAssetNotFound) {
  std::vector<std::uint8_t> truncated(index_.begin(), index_.end() - 4);
  EmbeddedPages pages = with_index(truncated);
  struct Case {
    std::string url;
    std::string path;  // as it stands in the message
  };
  const std::vector<Case> cases = {
      {"kivapp://localhost/index.html", "index.html"},
      {"kivapp://localhost", "index.html"},
      {"kivapp://localhost/", "index.html"},
      {"kivapp://localhost/a/b/?q=1", "a/b"},
      {"kivapp://localhost/%E2%9C%93", "\xE2\x9C\x93"},
      {"kivapp://localhost/bad%FFbyte",
       "bad\xEF\xBF\xBD"
       "byte"},
      {"kivapp://localhost//twice", "/twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    host::PageResponse response = serve_page(pages, c.url, kOrigin);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.content_type, "text/plain");
    EXPECT_EQ(response.body, "asset not found: " + c.path);
    expect_only_cors_header(response, kOrigin);
  }
  host::PageResponse callout = serve_page(pages, "kivapp://localhost/callout", kOrigin);
  EXPECT_EQ(callout.status, 200);
  EXPECT_EQ(callout.body, callout_page());
}

TEST(PercentDecode, DecodesUtf8AndReplacesInvalidSequences) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain/path.html", "plain/path.html"},
      {"%41%62%2f", "Ab/"},
      {"%zz%4", "%zz%4"},  // not an escape: kept as written
      {"100%", "100%"},
      {"%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"%C3", fffd},                                // cut short at the end
      {"%E2%82x", fffd + "x"},                      // cut short before an ASCII byte
      {"%C0%80", fffd + fffd},                      // overlong
      {"%ED%A0%80", fffd + fffd + fffd},            // surrogate
      {"%F4%90%80%80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {"%80a", fffd + "a"},                         // lone continuation byte
      {"%00", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_decode_lossy(c.in), c.out);
  }
}

}  // namespace
}  // namespace kiv::config
