#include "exitnode/base64.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kiv::exitnode {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

struct DecodeCase {
  std::string input;
  std::string decoded;  // when `error` is empty
  std::string error;
};

// Each failing case names the check that must fire first.
const DecodeCase kDecodeCases[] = {
    {"", "", ""},
    {"QQ==", "A", ""},
    {"QUI=", "AB", ""},
    {"QUJD", "ABC", ""},
    {"QUJDRA==", "ABCD", ""},
    {"Zm9vYmFy", "foobar", ""},
    {"+/+/", "\xfb\xff\xbf", ""},
    // A last group without its pad characters.
    {"QQ", "", "Invalid padding"},
    {"QUI", "", "Invalid padding"},
    {"QUJDRE", "", "Invalid padding"},
    {"QUJDREU", "", "Invalid padding"},
    {"QU=", "", "Invalid padding"},
    // Whole groups and a single symbol.
    {"Q", "", "Invalid input length: 1"},
    {"QUJDR", "", "Invalid input length: 5"},
    // A stray last character after whole groups is reported before earlier bad characters.
    {"QUJD\n", "", "Invalid symbol 10, offset 4."},
    {"!UJD$", "", "Invalid symbol 36, offset 4."},
    {"!UJD=", "", "Invalid symbol 33, offset 0."},
    // Groups before the last must be four symbols; "=" counts as a bad symbol there.
    {"QU JQUJD", "", "Invalid symbol 32, offset 2."},
    {"QQ==QUJD", "", "Invalid symbol 61, offset 2."},
    {"QUJD\r\nQUJD", "", "Invalid symbol 13, offset 4."},
    // The last group: "=" in its first two places, a symbol after "=", other characters.
    {"=QUJ", "", "Invalid symbol 61, offset 0."},
    {"Q===", "", "Invalid symbol 61, offset 1."},
    {"QUJD=", "", "Invalid symbol 61, offset 4."},
    {"QUJDR=", "", "Invalid symbol 61, offset 5."},
    {"QU=D", "", "Invalid symbol 61, offset 2."},
    {"QU=\n", "", "Invalid symbol 10, offset 3."},
    {"QUJD-A==", "", "Invalid symbol 45, offset 4."},
    {"QUJD_A==", "", "Invalid symbol 95, offset 4."},
    {"QUJ\xc3", "", "Invalid symbol 195, offset 3."},
    {"QU J", "", "Invalid symbol 32, offset 2."},
    // Unused low bits of the last symbol must be zero.
    {"QR==", "", "Invalid last symbol 82, offset 1."},
    {"QUJ=", "", "Invalid last symbol 74, offset 2."},
    {"QUJDRB==", "", "Invalid last symbol 66, offset 5."},
};

TEST(Base64Decode, FollowsTheStrictRulesInTheirOrder) {
  for (const auto& c : kDecodeCases) {
    SCOPED_TRACE("input: " + c.input);
    auto result = base64_decode(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(*result, bytes_of(c.decoded));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.error);
    }
  }
}

TEST(Base64Encode, MatchesTheStandardVectors) {
  const std::pair<std::string, std::string> vectors[] = {
      // clang-format off
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
      // clang-format on
  };
  for (const auto& [plain, encoded] : vectors) EXPECT_EQ(base64_encode(bytes_of(plain)), encoded) << plain;
}

TEST(Base64, RoundTripsEveryByteAndLength) {
  std::mt19937 rng(7);
  for (std::size_t length = 0; length < 600; ++length) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i < 256 ? i : rng());
    auto decoded = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(decoded) << length;
    ASSERT_EQ(*decoded, bytes) << length;
  }
}

}  // namespace
}  // namespace kiv::exitnode
