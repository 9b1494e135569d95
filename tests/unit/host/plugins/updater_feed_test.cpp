// The feed's endpoint, the addresses a release may come from, and the feed's document.
#include "plugins/updater_feed.hpp"
#include "host/plugins/updater.hpp"
#include "support/results.hpp"
#include "support/updater_fixture.hpp"

#include <gtest/gtest.h>

namespace kiv::host {
namespace {

// The arguments after the template are target, architecture and version, and each goes into its
// placeholder wherever that stands, in the path as well as in the query.
TEST(UpdaterEndpoint, FillsEveryPlaceholder) {
  const std::string shipped =
      "https://kiv.example/api/desktop/latest?target={{target}}&arch={{arch}}&current={{current_version}}";
  EXPECT_EQ(fill_endpoint(shipped, "linux", "x86_64", "0.2.46"),
            "https://kiv.example/api/desktop/latest?target=linux&arch=x86_64&current=0.2.46");
  // Values are escaped for the query; a placeholder twice is filled twice.
  EXPECT_EQ(fill_endpoint("/{{target}}/{{target}}?v={{current_version}}", "a b", "", "1.0.0-rc.1+b&c"),
            "/a%20b/a%20b?v=1.0.0-rc.1%2Bb%26c");
  EXPECT_FALSE(current_arch().empty());
}

// The feed's own scheme sets the lowest one a release address may use: an https feed takes only
// https addresses, an http feed takes both. The table also refuses other schemes, an address with
// no host and a bare path, and shows that the scheme is compared without regard to case.
TEST(UpdaterEndpoint, ReleaseAddressesFollowTheFeedsScheme) {
  const std::string https = "https://kiv.example/api/desktop/latest";
  const std::string http = "http://127.0.0.1:4000/api/desktop/latest";
  struct Case {
    std::string url, endpoint;
    bool allowed;
  } cases[] = {
      {"https://cdn.example/kiv.tar.gz", https, true},
      {"HTTPS://cdn.example/kiv.tar.gz", https, true},
      {"http://cdn.example/kiv.tar.gz", https, false},
      {"http://127.0.0.1:4000/files/kiv.tar.gz", http, true},
      {"https://cdn.example/kiv.tar.gz", http, true},
      {"file:///tmp/kiv.tar.gz", http, false},
      {"ftp://cdn.example/kiv.tar.gz", https, false},
      {"https:///kiv.tar.gz", https, false},
      {"/files/kiv.tar.gz", http, false},
      {"", https, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_release_url(c.url, c.endpoint).has_value(), c.allowed) << c.url << " from " << c.endpoint;
  }
  EXPECT_EQ(test::failure_of(check_release_url("http://cdn.example/a", https)),
            "the release feed is served over https, so every address must be https: http://cdn.example/a");
}

TEST(UpdaterFeed, ReadsTheReleaseForOurPlatform) {
  // The feed carries this text in Base64 and parse_feed hands it back decoded, so the release's
  // signature is compared with the plain four lines.
  const std::string signature_file = "untrusted comment: x\nRW\ntrusted comment: y\nZZ\n";
  test::updater::TempDir dir;
  const Json feed = {
      {"version", "0.2.47"},
      {"notes", "Faster start."},
      {"pub_date", "2025-03-01T12:00:00Z"},
      {"platforms",
       {{"linux-x86_64",
         {{"url", "https://cdn.example/a.tar.gz"}, {"signature", test::updater::base64(signature_file)}}},
        {"linux-aarch64", {{"url", "https://cdn.example/b.tar.gz"}, {"signature", "eA=="}}}}},
  };
  auto release = parse_feed(feed.dump(), "linux-x86_64");
  ASSERT_TRUE(release) << release.error().message;
  EXPECT_EQ(release->version, "0.2.47");
  EXPECT_EQ(release->notes, "Faster start.");
  EXPECT_EQ(release->pub_date, "2025-03-01T12:00:00Z");
  EXPECT_EQ(release->url, "https://cdn.example/a.tar.gz");
  EXPECT_EQ(release->signature, signature_file);

  // A left-out notes and a null pub_date are the two ways a feed can lack an optional field; both
  // must come out as no value rather than as an error.
  Json bare = feed;
  bare.erase("notes");
  bare["pub_date"] = nullptr;
  // The second platform's entry is read this time, whose signature "eA==" decodes to "x". That is
  // not a minisign signature, yet the feed parses: the form of the signature file is left to
  // parse_minisign_signature.
  release = parse_feed(bare.dump(), "linux-aarch64");
  ASSERT_TRUE(release) << release.error().message;
  EXPECT_EQ(release->notes, std::nullopt);
  EXPECT_EQ(release->pub_date, std::nullopt);
  EXPECT_EQ(release->signature, "x");
}

TEST(UpdaterFeed, RefusesFeedsThatAreNotOurs) {
  const Json entry = {{"url", "https://cdn.example/a.tar.gz"}, {"signature", "eA=="}};
  const Json good = {{"version", "0.2.47"}, {"platforms", {{"linux-x86_64", entry}}}};
  // Works on a copy of the good feed, so the cases do not affect each other; a key that exists is
  // overwritten, one that does not, like notes, is added.
  auto with = [&](const char* key, Json value) {
    Json feed = good;
    feed[key] = std::move(value);
    return feed.dump();
  };
  // Changes one field inside our platform's entry. A discarded value is the signal to remove the
  // field, since a null would still be written into the feed as a value.
  auto with_entry = [&](const char* key, Json value) {
    Json feed = good;
    if (value.is_discarded()) {
      feed["platforms"]["linux-x86_64"].erase(key);
    } else {
      feed["platforms"]["linux-x86_64"][key] = std::move(value);
    }
    return feed.dump();
  };
  const Json gone(Json::value_t::discarded);
  // The brackets balance, so this is well-formed JSON: 40 arrays inside one object, 41 levels. It
  // is refused for its depth alone, with the same message as text that does not parse.
  std::string deep = "{\"version\":\"1.0.0\",\"x\":" + std::string(40, '[') + std::string(40, ']') + "}";
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"not JSON", "<html>maintenance</html>", "the release feed's answer is not JSON"},
      {"trailing text", good.dump() + "x", "the release feed's answer is not JSON"},
      {"too deep", deep, "the release feed's answer is not JSON"},
      {"an array", "[1]", "the release feed's answer is not a JSON object"},
      {"no version", Json{{"platforms", Json::object()}}.dump(), "the release feed has no version"},
      {"version a number", with("version", 1), "the release feed has no version"},
      {"notes a number", with("notes", 3), "the release feed's notes is not a text"},
      {"no platforms", Json{{"version", "0.2.47"}}.dump(), "the release feed has no release for linux-x86_64"},
      {"other platform only", with("platforms", {{"windows-x86_64", entry}}),
       "the release feed has no release for linux-x86_64"},
      {"entry not an object", with("platforms", {{"linux-x86_64", "x"}}),
       "the release feed's linux-x86_64 release has no url"},
      {"no url", with_entry("url", gone), "the release feed's linux-x86_64 release has no url"},
      {"no signature", with_entry("signature", gone), "the release feed's linux-x86_64 release has no signature"},
      {"empty signature", with_entry("signature", ""), "the release feed's linux-x86_64 release has no signature"},
      {"signature not Base64", with_entry("signature", "untrusted comment: x"),
       "the release's signature is not Base64 of a minisign signature file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::failure_of(parse_feed(c.body, "linux-x86_64")), c.error) << c.name;
  }
}

// The comment is read as fields parted by single spaces: program, version, platform, then the size
// in bytes, which is what a match returns. The first three must equal the expected ones exactly.
TEST(UpdaterRelease, TheTrustedCommentMustNameThisRelease) {
  const ReleaseIdentity expected{"kiv-desktop", "0.2.47", "linux-x86_64"};
  struct Good {
    const char* comment;
    // Sizes may use the full 64 bits: the largest such number is in this table, and one more is
    // refused as malformed in the next.
    std::uint64_t size;
  } good[] = {
      {"kiv-desktop 0.2.47 linux-x86_64 size:3891200", 3891200},
      {"kiv-desktop 0.2.47 linux-x86_64 size:0", 0},
      {"kiv-desktop 0.2.47 linux-x86_64 size:18446744073709551615", 18446744073709551615ull},
      // Fields a later release may add after the size are left for it.
      {"kiv-desktop 0.2.47 linux-x86_64 size:12 built:2025-03-01", 12},
  };
  for (const auto& c : good) {
    auto size = check_release_comment(c.comment, expected);
    EXPECT_EQ(size.value_or(~0ull), c.size) << c.comment << ": " << test::failure_of(size).value_or("");
  }

  const std::string malformed =
      "the release's trusted comment is not \"<program> <version> <platform> size:<bytes>\": ";
  // Names and versions are compared whole, so kiv-desktop-loopback does not pass for kiv-desktop,
  // nor 0.2.47+build.2 for 0.2.47. The program is checked before the version: some-other-tool 7.0
  // differs in both and is reported as another program. The size takes plain decimal digits only,
  // so -1 and 0x10 are malformed, and a doubled or trailing space spoils the form as well.
  struct Bad {
    std::string comment;
    std::string error;
  } bad[] = {
      {"kiv-desktop 0.2.40 linux-x86_64 size:12", "the release is signed as version 0.2.40, not as the feed's 0.2.47"},
      {"kiv-desktop 0.2.47+build.2 linux-x86_64 size:12",
       "the release is signed as version 0.2.47+build.2, not as the feed's 0.2.47"},
      {"kiv-desktop 0.2.47 linux-aarch64 size:12", "the release is signed for linux-aarch64, not for linux-x86_64"},
      {"some-other-tool 7.0 linux-x86_64 size:12",
       "the release is signed for another program: some-other-tool, not kiv-desktop"},
      {"kiv-desktop-loopback 0.2.47 linux-x86_64 size:12",
       "the release is signed for another program: kiv-desktop-loopback, not kiv-desktop"},
      // The form releases were signed with before the size was added, and minisign's own.
      {"kiv-desktop 0.2.47 linux-x86_64", malformed + "\"kiv-desktop 0.2.47 linux-x86_64\""},
      {"timestamp:1740830400\tfile:kiv-desktop-0.2.47-linux-x86_64.tar.gz\thashed",
       malformed + "\"timestamp:1740830400\tfile:kiv-desktop-0.2.47-linux-x86_64.tar.gz\thashed\""},
      {"", malformed + "\"\""},
      {"kiv-desktop  0.2.47 linux-x86_64 size:12", malformed + "\"kiv-desktop  0.2.47 linux-x86_64 size:12\""},
      {"kiv-desktop 0.2.47 linux-x86_64 size:", malformed + "\"kiv-desktop 0.2.47 linux-x86_64 size:\""},
      {"kiv-desktop 0.2.47 linux-x86_64 size:-1", malformed + "\"kiv-desktop 0.2.47 linux-x86_64 size:-1\""},
      {"kiv-desktop 0.2.47 linux-x86_64 size:0x10", malformed + "\"kiv-desktop 0.2.47 linux-x86_64 size:0x10\""},
      {"kiv-desktop 0.2.47 linux-x86_64 size:18446744073709551616",
       malformed + "\"kiv-desktop 0.2.47 linux-x86_64 size:18446744073709551616\""},
      {"kiv-desktop 0.2.47 linux-x86_64 length:12", malformed + "\"kiv-desktop 0.2.47 linux-x86_64 length:12\""},
      {"kiv-desktop 0.2.47 linux-x86_64 size:12 ", malformed + "\"kiv-desktop 0.2.47 linux-x86_64 size:12 \""},
  };
  for (const auto& c : bad)
    EXPECT_EQ(test::failure_of(check_release_comment(c.comment, expected)), c.error) << c.comment;
}

// Pins the defaults of a freshly made UpdaterLimits, so a change to one of these has to be made
// here too.
TEST(UpdaterLimits, ShippedValues) {
  UpdaterLimits limits;
  EXPECT_EQ(limits.check_timeout, std::chrono::seconds(30));
  EXPECT_EQ(limits.download_idle_timeout, std::chrono::seconds(60));
  // 1 << 20 is 1,048,576 bytes, or 1 MiB, for the feed's document; the release itself may take 1
  // << 30 bytes, or 1 GiB.
  EXPECT_EQ(limits.max_feed_bytes, 1u << 20);
  EXPECT_EQ(limits.max_release_bytes, 1ull << 30);
  EXPECT_EQ(limits.max_redirects, 5);
  EXPECT_EQ(limits.chunk_bytes, 64u * 1024u);
  // The unpacked limit is tied to the download limit: four times 1 GiB is 4,294,967,296 bytes,
  // which no longer fits in 32 bits. Raising one means raising the other.
  EXPECT_EQ(limits.max_unpacked_bytes, 4 * limits.max_release_bytes);
  EXPECT_EQ(limits.max_unpacked_entries, 10'000u);
}

}  // namespace
}  // namespace kiv::host
