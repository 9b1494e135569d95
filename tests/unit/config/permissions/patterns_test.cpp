// Label globs, the URL parser and the remote-origin pattern.
#include "base/url.hpp"
#include "config/permissions/label_glob.hpp"
#include "config/permissions/origin_pattern.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::config {
namespace {

// Runs tables of inputs through the window-label globs, the URL parser and the remote-origin
// patterns, and compares each result with a fixed expectation. A glob or origin pattern is first
// compiled, which yields either a pattern or an error with a message, and is then matched against
// strings. The URL tests fix the normalised parts (scheme, host, port) that the origin tables
// later rely on, so a change in the parser can show up in both places. Every test builds its own
// values, so they can run in any order.
struct GlobCase {
  std::string pattern;
  std::string label;
  bool matches;
};

// A glob has to cover the whole label, and case counts. Matching must be able to retry a star: for
// "a*b" against "abab", ending at the first "b" leaves "ab" over, so the star has to take "ba"
// instead.
TEST(LabelGlob, Matching) {
  // In a bracket set, "]" directly after "[" is a member, so "[]x]" means "]" or "x", and a "-" at
  // the end stands for itself. "?" and sets work on characters, not bytes: the two bytes C3 A9
  // count as one. A label that is not valid UTF-8 is still matched, with the stray byte FF taken
  // as one character.
  const std::vector<GlobCase> cases = {
      // clang-format off
      {"main", "main", true},         {"main", "Main", false},        {"main", "main ", false},
      {"main", "mai", false},         {"main", "", false},            {"callout", "callout-2", false},
      {"aux-*", "aux-", true},        {"aux-*", "aux-1", true},       {"aux-*", "aux-123", true},
      {"aux-*", "aux", false},        {"aux-*", "AUX-1", false},      {"aux-*", "xaux-1", false},
      {"*", "", true},                {"*", "anything", true},        {"**", "x", true},
      {"a*b*c", "abc", true},         {"a*b*c", "aXbYc", true},       {"a*b*c", "abcX", false},
      {"a*b", "abab", true},          {"*-2", "callout-2", true},     {"?", "x", true},
      {"?", "", false},               {"?", "xy", false},             {"aux-?", "aux-1", true},
      {"aux-?", "aux-12", false},     {"aux-[0-9]", "aux-7", true},   {"aux-[0-9]", "aux-x", false},
      {"aux-[!0-9]", "aux-x", true},  {"aux-[!0-9]", "aux-7", false}, {"[]x]", "]", true},
      {"[]x]", "x", true},            {"[a-]", "-", true},            {"[abc]*", "cab", true},
      {"?", "\xC3\xA9", true},        {"[\xC3\xA9]", "\xC3\xA9", true}, {"caf?", "caf\xC3\xA9", true},
      {"*x*", "\xFFx\xFF", true},     {"?", "\xFF", true},
      // clang-format on
  };
  for (const auto& c : cases) {
    auto glob = LabelGlob::compile(c.pattern);
    // ASSERT leaves the test here, since the lines below dereference the result. The message
    // operands are evaluated only on failure, so error() is not called on a compiled glob.
    ASSERT_TRUE(glob) << c.pattern << ": " << glob.error().message;
    EXPECT_EQ(glob->matches(c.label), c.matches) << c.pattern << " vs " << c.label;
    EXPECT_EQ(glob->text(), c.pattern);
  }
}

// "[]" fails because its "]" is read as the first member, which leaves the set unclosed. The last
// two entries are invalid UTF-8, refused in a pattern although a label may contain it.
TEST(LabelGlob, CompileFailures) {
  for (const std::string& bad :
       std::vector<std::string>{"", "[", "aux-[0-9", "[!", "[]", "[z-a]", "main[", "\xC3", "a\xFF"}) {
    auto glob = LabelGlob::compile(bad);
    EXPECT_FALSE(glob) << bad;
    EXPECT_NE(glob.error().message.find("invalid window-label pattern"), std::string::npos) << glob.error().message;
  }
}

TEST(Url, ParsesSpecialUrls) {
  // Only scheme and host are lowercased; user, password, path, query and fragment keep their case.
  // Port 443 is the default for https, so it is reported as no port.
  auto url = parse_url("HTTPS://User:Pw@KIV.Example:443/App/x?ch=1#msg/2");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_TRUE(url->special);
  EXPECT_EQ(url->username, "User");
  EXPECT_EQ(url->password, "Pw");
  EXPECT_EQ(url->host, "kiv.example");
  EXPECT_FALSE(url->port.has_value());
  EXPECT_EQ(url->path, "/App/x");
  EXPECT_EQ(url->query, std::optional<std::string>("ch=1"));
  EXPECT_EQ(url->fragment, std::optional<std::string>("msg/2"));

  // A special URL without a path gets "/", while a missing query or fragment stays absent instead
  // of becoming an empty string.
  url = parse_url("https://kiv.example");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path, "/");
  EXPECT_FALSE(url->query || url->fragment);

  url = parse_url("http://127.0.0.1:8080");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->port, std::optional<std::uint16_t>(8080));

  struct HostCase {
    std::string input;
    std::string host;
  };
  for (const auto& c : std::vector<HostCase>{
           {"https://kiv.example@evil.example", "evil.example"},
           {"https://a@b@kiv.example", "kiv.example"},
           {"https://evil.example/@kiv.example", "evil.example"},
           {"https://kiv.example\\@evil.example", "kiv.example"},
           {"https:kiv.example", "kiv.example"},
           {"https:\\\\kiv.example/x", "kiv.example"},
           {"  https://kiv.example  ", "kiv.example"},
           {"https://kiv.ex\tample", "kiv.example"},
           {"https://kiv%2Eexample", "kiv.example"},
           {"https://KIV.EXAMPLE", "kiv.example"},
           {"http://2130706433", "127.0.0.1"},
           {"http://0x7f.1", "127.0.0.1"},
           {"http://0177.0.0.1", "127.0.0.1"},
           {"http://127.1.", "127.0.0.1"},
           {"http://[::1]:8080", "[::1]"},
           {"http://[0:0:0:0:0:0:0:1]", "[::1]"},
           {"http://[2001:db8:0:0:1:0:0:1]", "[2001:db8::1:0:0:1]"},
           {"http://[::ffff:192.168.0.1]", "[::ffff:c0a8:1]"},
           {"ws://kiv.example", "kiv.example"},
       }) {
    auto parsed = parse_url(c.input);
    ASSERT_TRUE(parsed) << c.input;
    EXPECT_EQ(parsed->host, c.host) << c.input;
  }
}

// A port is compared by value, so "0443" equals 443, and a colon with nothing after it means no
// port. The default belongs to the scheme: 80 is kept on https and 443 on http.
TEST(Url, DefaultPortsAreDropped) {
  EXPECT_FALSE(parse_url("https://kiv.example:443")->port);
  EXPECT_FALSE(parse_url("https://kiv.example:0443")->port);
  EXPECT_FALSE(parse_url("http://kiv.example:80")->port);
  EXPECT_FALSE(parse_url("https://kiv.example:")->port);
  EXPECT_EQ(parse_url("https://kiv.example:80")->port, std::optional<std::uint16_t>(80));
  EXPECT_EQ(parse_url("http://kiv.example:443")->port, std::optional<std::uint16_t>(443));
  EXPECT_EQ(parse_url("ftp://kiv.example:21")->port, std::nullopt);
}

TEST(Url, OpaqueAndNonSpecialUrls) {
  auto blank = parse_url("about:blank");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->scheme, "about");
  EXPECT_TRUE(blank->opaque_path);
  EXPECT_EQ(blank->path, "blank");
  EXPECT_FALSE(blank->has_host);

  // Everything after "blob:" is an opaque path, so the inner https address yields no host. An
  // origin check therefore cannot mistake the blob for its inner site.
  auto blob = parse_url("blob:https://kiv.example/uuid");
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->scheme, "blob");
  EXPECT_EQ(blob->path, "https://kiv.example/uuid");
  EXPECT_TRUE(blob->host.empty());

  // A scheme that is not special still gets a host when "//" follows it.
  auto page = parse_url("kivapp://localhost/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->scheme, "kivapp");
  EXPECT_FALSE(page->special);
  EXPECT_EQ(page->host, "localhost");
  EXPECT_EQ(page->path, "/index.html");

  auto file = parse_url("file:///home/user/x.html");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->scheme, "file");
  EXPECT_TRUE(file->host.empty());
  EXPECT_EQ(file->path, "/home/user/x.html");

  auto data = parse_url("data:text/html,<p>hi</p>");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->scheme, "data");
}

TEST(Url, Failures) {
  // The scheme must start with a letter, and ports stop at 65535. Escapes are decoded before the
  // host is checked, so "%20" fails like a plain space. A host whose last label is a number must
  // be a valid IPv4 address, which rules out "kiv.example.123". IPv4 inside IPv6 needs exactly
  // four parts without leading zeros. A port or user name without a host fails for other schemes
  // too.
  for (const std::string& bad : std::vector<std::string>{
           "",
           "null",
           "kiv.example",
           "://kiv.example",
           "1https://kiv.example",
           "https://",
           "https:///",
           "https://kiv.example:65536",
           "https://kiv.example:44a3",
           "https://kiv.example:443:80",
           "https://user@",
           "https://kiv exam.ple",
           "https://kiv%20example",
           "https://kiv<example",
           "https://k\xFFv.example",
           "https://kiv.example.123",
           "http://1.2.3.4.5",
           "http://256.0.0.1",
           "http://[::1",
           "http://[1:2:3:4:5:6:7:8:9]",
           "http://[::1::2]",
           "http://[1:2:3:4:5:6:7]",
           "http://[::1.2.3]",
           "http://[::01.2.3.4]",
           "http://0x100000000",
           "foo://:80/",
           "foo://u@/",
       }) {
    EXPECT_FALSE(parse_url(bad).has_value()) << bad;
  }
}

TEST(Url, Ipv4AndIpv6Parsers) {
  EXPECT_EQ(parse_ipv4("1.2.3.4"), std::optional<std::string>("1.2.3.4"));
  // The last part fills all bytes that are left: 772 is 3 * 256 + 4, giving 3.4.
  EXPECT_EQ(parse_ipv4("1.2.772"), std::optional<std::string>("1.2.3.4"));
  EXPECT_EQ(parse_ipv4("0x1.0x2.0x3.0x4"), std::optional<std::string>("1.2.3.4"));
  // This is 2^32 - 1, the largest address; one more no longer fits and is refused.
  EXPECT_EQ(parse_ipv4("4294967295"), std::optional<std::string>("255.255.255.255"));
  EXPECT_FALSE(parse_ipv4("4294967296"));
  EXPECT_FALSE(parse_ipv4("1..2"));
  EXPECT_EQ(parse_ipv6("::"), std::optional<std::string>("::"));
  // The longest zero run is shortened, here the three zeros and not the earlier two. A single zero
  // is never replaced, as the next case shows.
  EXPECT_EQ(parse_ipv6("1:0:0:2:0:0:0:3"), std::optional<std::string>("1:0:0:2::3"));
  EXPECT_EQ(parse_ipv6("1:0:2:0:3:0:4:0"), std::optional<std::string>("1:0:2:0:3:0:4:0"));
  EXPECT_EQ(parse_ipv6("ABCD::"), std::optional<std::string>("abcd::"));
  EXPECT_FALSE(parse_ipv6(":1"));
  EXPECT_FALSE(parse_ipv6("1:"));
  EXPECT_FALSE(parse_ipv6("12345::"));
}

struct OriginCase {
  std::string url;
  bool matches;
};

// Scheme, host and port are compared after parsing, so different spellings of one origin match. A
// URL with a user name or password is refused even when its origin is the same.
TEST(OriginPattern, MatchesTheBaseOriginWithAnyPathQueryAndFragment) {
  auto pattern = OriginPattern::compile("https://kiv.example");
  ASSERT_TRUE(pattern) << pattern.error().message;
  EXPECT_EQ(pattern->text(), "https://kiv.example");
  EXPECT_EQ(pattern->origin(), "https://kiv.example");
  // "wss" shares the default port 443 with https but differs in scheme. Hosts must be equal as a
  // whole: subdomains, longer names and a trailing dot do not match.
  const std::vector<OriginCase> cases = {
      {"https://kiv.example", true},
      {"https://kiv.example/", true},
      {"https://kiv.example/app", true},
      {"https://kiv.example/app?ch=general", true},
      {"https://kiv.example/app#msg/1", true},
      {"https://kiv.example:443/app", true},
      {"https://KIV.EXAMPLE", true},
      {"HTTPS://kiv.example", true},
      {"https:kiv.example/app", true},
      {"https://kiv.example\\@evil.example", true},  // the host is kiv.example (the '\' ends it)
      {"https://kiv%2eexample", true},
      {"http://kiv.example", false},
      {"wss://kiv.example", false},
      {"https://kiv.example:8443", false},
      {"https://kiv.example:444", false},
      {"https://www.kiv.example", false},
      {"https://kiv.example.evil.example", false},
      {"https://kiv.example.", false},
      {"https://evil.example/?kiv.example", false},
      {"https://evil.example/kiv.example", false},
      {"https://kiv.example@evil.example", false},
      {"https://user@kiv.example", false},
      {"https://:pw@kiv.example", false},
      {"https://staging.kiv.example", false},
      {"about:blank", false},
      {"blob:https://kiv.example/uuid", false},
      {"null", false},
      {"", false},
      {"kivapp://localhost", false},
      {"https://k\xC3\xAFv.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pattern->matches(c.url), c.matches) << c.url;
}

TEST(OriginPattern, BasesWithPortsAndAddresses) {
  auto loopback = OriginPattern::compile("http://127.0.0.1:8080");
  ASSERT_TRUE(loopback) << loopback.error().message;
  EXPECT_EQ(loopback->origin(), "http://127.0.0.1:8080");
  EXPECT_TRUE(loopback->matches("http://127.0.0.1:8080"));
  EXPECT_TRUE(loopback->matches("http://127.1:8080/app"));
  // Without a port the URL means port 80, which is not 8080.
  EXPECT_FALSE(loopback->matches("http://127.0.0.1"));
  EXPECT_FALSE(loopback->matches("http://127.0.0.1:8081"));
  // Names are not resolved, so "localhost" differs from the address it usually stands for.
  EXPECT_FALSE(loopback->matches("http://localhost:8080"));

  // A lone "/" is allowed after the base, and the default port disappears from origin().
  auto explicit_default = OriginPattern::compile("https://kiv.example:443/");
  ASSERT_TRUE(explicit_default) << explicit_default.error().message;
  EXPECT_EQ(explicit_default->origin(), "https://kiv.example");
  EXPECT_TRUE(explicit_default->matches("https://kiv.example"));

  auto upper = OriginPattern::compile("HTTPS://KIV.Example");
  ASSERT_TRUE(upper);
  EXPECT_TRUE(upper->matches("https://kiv.example/x"));

  // Both sides are brought to the same short IPv6 form, so "[0:0::1]" equals "[::1]".
  auto v6 = OriginPattern::compile("http://[::1]:9000");
  ASSERT_TRUE(v6) << v6.error().message;
  EXPECT_TRUE(v6->matches("http://[0:0::1]:9000/app"));
  EXPECT_FALSE(v6->matches("http://[::2]:9000"));
}

TEST(OriginPattern, CompileFailures) {
  // Compiling is stricter than parsing a URL: "https:kiv.example" and a leading space are fine for
  // parse_url but refused here. A pattern names one exact origin, so wildcards, user info, a
  // query, a fragment or a path beyond "/" are errors, as are schemes such as file and kivapp.
  for (const std::string& bad : std::vector<std::string>{
           "",
           "kiv.example",
           "https://",
           "https:kiv.example",
           "https:/kiv.example",
           "about:blank",
           "null",
           "kivapp://localhost",
           "file:///tmp",
           "https://user@kiv.example",
           "https://user:pw@kiv.example",
           "https://kiv.example/app",
           "https://kiv.example?x=1",
           "https://kiv.example#top",
           "https://*.kiv.example",
           "https://kiv.example:*",
           "https://kiv.example/(.*)",
           "https://{a,b}.example",
           "https://kiv.example:99999",
           " https://kiv.example",
           "https://kiv.example\n",
           "https://kiv exam.ple",
           "https://kiv.example.999",
       }) {
    auto pattern = OriginPattern::compile(bad);
    EXPECT_FALSE(pattern) << bad;
    EXPECT_NE(pattern.error().message.find("invalid remote-origin pattern"), std::string::npos)
        << pattern.error().message;
  }
}

}  // namespace
}  // namespace kiv::config
