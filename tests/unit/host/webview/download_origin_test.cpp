// Which page a download is counted to, from what the engine tells of it.
#include "webview/download_origin.hpp"

#include <gtest/gtest.h>

namespace kiv::host {
namespace {

TEST(DownloadPageOrigin, NamesOnlyAPageTheEngineVouchesFor) {
  const std::string web = "https://kiv.example", other = "https://other.example";
  struct Case {
    const char* name;
    // Filled by position: URL, Referer, two strings of navigation metadata, then a flag. Rows may
    // stop early and leave the rest at their defaults. Reordering the string members would still
    // compile but change what the rows test. The flag alone separates the two
    // kiv.example/notes.txt rows, web when true and "null" when false.
    DownloadFacts facts;
    // "null" is the literal four-character text for no page, not an empty string.
    std::string expected;
  } cases[] = {
      {"a blob: URL is its maker's", {"blob:https://kiv.example/5f0c", "", "", "", true}, web},
      {"a blob: URL is its maker's, whoever sends it",
       {"blob:https://other.example/5f0c", "https://kiv.example/app"},
       other},
      {"a data: URL names no page", {"data:text/plain,planted", "https://kiv.example/app", "", "", true}, "null"},
      {"the Referer names the page", {"https://kiv.example/report.pdf", "https://kiv.example/app"}, web},
      {"a Referer of a framed site", {"https://kiv.example/report.pdf", "https://other.example/"}, other},
      {"the page downloads from elsewhere",
       {"https://cdn.example/report.pdf", "https://kiv.example/", "navigate", "cross-site"},
       web},
      {"a Referer that does not parse", {"https://kiv.example/report.pdf", "nonsense"}, "null"},
      // No Referer: a navigation's response.
      {"started by a page of the URL's origin, any frame",
       {"https://kiv.example/report.pdf", "", "navigate", "same-origin"},
       web},
      {"a framed site's own file", {"https://other.example/run.desktop", "", "navigate", "same-origin"}, other},
      {"started by another port of the host", {"https://kiv.example/report.pdf", "", "navigate", "same-site"}, "null"},
      {"started by another site, the top frame included",
       {"https://kiv.example/report.pdf", "", "navigate", "cross-site", true},
       "null"},
      {"started by no page", {"https://kiv.example/report.pdf", "", "navigate", "none"}, "null"},
      {"a navigation without its metadata", {"https://kiv.example/report.pdf", "", "navigate", ""}, "null"},
      // No Referer, no response of its own: a link's download attribute, or no page at all.
      {"a link's download attribute", {"https://kiv.example/notes.txt", "", "", "", true}, web},
      {"a framed site's download attribute", {"https://other.example/run.desktop", "", "", "", true}, other},
      {"the context menu's download", {"https://kiv.example/notes.txt", "", "", "", false}, "null"},
  };
  for (const auto& c : cases) {
    // EXPECT lets later rows run after a mismatch, and the name tells which row failed.
    EXPECT_EQ(download_page_origin(c.facts), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kiv::host
