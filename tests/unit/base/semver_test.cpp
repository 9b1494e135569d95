#include "base/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv {
namespace {

TEST(SemVer, ParsesValidVersions) {
  struct Case {
    std::string text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> pre, build;
  };
  const std::vector<Case> cases = {
      {"0.2.46", 0, 2, 46, {}, {}},
      {"0.0.0", 0, 0, 0, {}, {}},
      {"10.20.30", 10, 20, 30, {}, {}},
      {"1.0.0-alpha", 1, 0, 0, {"alpha"}, {}},
      {"1.0.0-alpha.1", 1, 0, 0, {"alpha", "1"}, {}},
      {"1.0.0-0.3.7", 1, 0, 0, {"0", "3", "7"}, {}},
      {"1.0.0-x.7.z.92", 1, 0, 0, {"x", "7", "z", "92"}, {}},
      {"1.0.0-x-y-z.--", 1, 0, 0, {"x-y-z", "--"}, {}},
      {"1.0.0-0a.00a", 1, 0, 0, {"0a", "00a"}, {}},  // alphanumeric: zeros allowed
      {"1.0.0+20130313144700", 1, 0, 0, {}, {"20130313144700"}},
      {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, {"beta"}, {"exp", "sha", "5114f85"}},
      {"1.0.0+21AF26D3----117B344092BD", 1, 0, 0, {}, {"21AF26D3----117B344092BD"}},
      {"1.0.0+001", 1, 0, 0, {}, {"001"}},  // build metadata may have leading zeros
      {"18446744073709551615.0.0", 18446744073709551615u, 0, 0, {}, {}},
      {"1.2.3-99999999999999999999999", 1, 2, 3, {"99999999999999999999999"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto version = parse_semver(c.text);
    ASSERT_TRUE(version.has_value()) << version.error().message;
    EXPECT_EQ(version->major, c.major);
    EXPECT_EQ(version->minor, c.minor);
    EXPECT_EQ(version->patch, c.patch);
    EXPECT_EQ(version->pre_release, c.pre);
    EXPECT_EQ(version->build, c.build);
    EXPECT_EQ(version->to_string(), c.text);
  }
}

TEST(SemVer, RejectsInvalidVersions) {
  const std::vector<std::string> cases = {
      "",
      "1",
      "1.2",
      "1.2.3.4",
      "01.2.3",
      "1.02.3",
      "1.2.03",
      "1.2.3-01",
      "1.2.3-alpha.01",
      "1..3",
      ".2.3",
      "1.2.",
      "1.2.3-",
      "1.2.3+",
      "1.2.3-+build",
      "1.2.3-alpha..1",
      "1.2.3-alpha.",
      "1.2.3+build..1",
      "1.2.3+a+b",
      "v1.2.3",
      " 1.2.3",
      "1.2.3 ",
      "1.2.3-alpha_beta",
      "1.2.3-\xC3\xA9",
      "-1.2.3",
      "1.-2.3",
      "+1.2.3",
      "1.2.3x",
      "18446744073709551616.0.0",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto version = parse_semver(text);
    ASSERT_FALSE(version.has_value());
    EXPECT_FALSE(version.error().message.empty());
  }
}

TEST(SemVer, PrecedenceFollowsTheStandard) {
  // Each entry ranks strictly below the next.
  const std::vector<std::string> ordered = {
      // clang-format off
      "0.2.45",        "0.2.46-rc.1",   "0.2.46",         "0.10.0",     "1.0.0-alpha",
      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",  "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1",    "1.0.0",         "2.0.0",          "2.1.0",      "2.1.1",
      "10.0.0",
      // clang-format on
  };
  std::vector<SemVer> versions;
  for (const auto& text : ordered) versions.push_back(parse_semver(text).value());
  for (std::size_t i = 0; i < versions.size(); ++i) {
    for (std::size_t j = 0; j < versions.size(); ++j) {
      SCOPED_TRACE(ordered[i] + " vs " + ordered[j]);
      EXPECT_EQ(compare_precedence(versions[i], versions[j]), i <=> j);
    }
  }
}

TEST(SemVer, PrecedenceOfPreReleaseIdentifiers) {
  struct Case {
    std::string lower, higher;
  };
  const std::vector<Case> cases = {
      {"1.0.0-2", "1.0.0-10"},                                       // numeric, not text, order
      {"1.0.0-999", "1.0.0-a"},                                      // numeric below alphanumeric
      {"1.0.0-Z", "1.0.0-a"},                                        // ASCII order
      {"1.0.0-a", "1.0.0-a.0"},                                      // more identifiers rank higher
      {"1.0.0-18446744073709551616", "1.0.0-18446744073709551617"},  // beyond 64 bits
      {"1.0.0-9", "1.0.0-18446744073709551616"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lower + " < " + c.higher);
    SemVer lower = parse_semver(c.lower).value(), higher = parse_semver(c.higher).value();
    EXPECT_EQ(compare_precedence(lower, higher), std::strong_ordering::less);
    EXPECT_EQ(compare_precedence(higher, lower), std::strong_ordering::greater);
  }
}

TEST(SemVer, BuildMetadataDoesNotCountForPrecedence) {
  SemVer a = parse_semver("1.0.0-rc.1+build.1").value();
  SemVer b = parse_semver("1.0.0-rc.1+build.2").value();
  SemVer c = parse_semver("1.0.0-rc.1").value();
  EXPECT_EQ(compare_precedence(a, b), std::strong_ordering::equal);
  EXPECT_EQ(compare_precedence(a, c), std::strong_ordering::equal);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, parse_semver("1.0.0-rc.1+build.1").value());
}

}  // namespace
}  // namespace kiv
