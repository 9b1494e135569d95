// Writing a parsed URL back out.
#include "base/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kiv {
namespace {

std::optional<std::string> normalised(std::string_view text) {
  auto parsed = parse_url(text);
  if (!parsed) return std::nullopt;
  return serialize_url(*parsed);
}

TEST(UrlSerialize, WritesTheStandardForm) {
  struct Case {
    std::string input;
    std::optional<std::string> output;
  } cases[] = {
      {"kiv://channel/abc", "kiv://channel/abc"},
      {"KIV://channel/abc/def/", "kiv://channel/abc/def/"},
      {"kiv://channel", "kiv://channel"},
      {"kiv://", "kiv://"},
      // An escape that does not decode is kept as written, like any other.
      {"kiv://channel/%zz", "kiv://channel/%zz"},
      {"kiv://channel/%41bc/%", "kiv://channel/%41bc/%"},
      // Quotes, backslashes and '^' in the path of a non-special URL.
      {"kiv://channel/x\"y'z\\w/it's", "kiv://channel/x%22y'z\\w/it's"},
      {"kiv://channel/a b<c>^`{d}", "kiv://channel/a%20b%3Cc%3E%5E%60%7Bd%7D"},
      // Non-ASCII text, and bytes that are not UTF-8 at all.
      {"kiv://channel/caf\xc3\xa9", "kiv://channel/caf%C3%A9"},
      {"kiv://channel/\xff\xfe/x", "kiv://channel/%FF%FE/x"},
      {"kiv://chan\xc3\xa9l/x", "kiv://chan%C3%A9l/x"},
      // Dot segments resolve.
      {"kiv://channel/a/../b/./c", "kiv://channel/b/c"},
      {"kiv://channel/a/%2e%2E/b/..", "kiv://channel/"},
      {"kiv://channel/a/b/%2E", "kiv://channel/a/b/"},
      {"kiv://channel/../../x", "kiv://channel/x"},
      // Query and fragment keep what they may hold.
      {"kiv://channel/a?x='y' z#f g\"`", "kiv://channel/a?x='y'%20z#f%20g%22%60"},
      {"https://Example.COM:443/a?x='y'#z", "https://example.com/a?x=%27y%27#z"},
      {"http://user:p@ss@host/", "http://user:p%40ss@host/"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"kiv:/.//x", "kiv:/.//x"},
      // No host where one is needed, or a host that no URL can hold.
      {"kiv://chan nel/x", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalised(c.input), c.output) << c.input;
}

}  // namespace
}  // namespace kiv
