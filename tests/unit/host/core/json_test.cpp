// Reading outside JSON: what browsers write is read as browsers read it.
#include "host/json.hpp"

#include <gtest/gtest.h>

namespace kiv::host {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";   // U+FFFD
const std::string kGrinning = "\xF0\x9F\x98\x80";  // U+1F600, "\ud83d\ude00"

// A string that holds half a surrogate pair (text cut inside an emoji) is written by
// JSON.stringify with a lone escape; it reads with U+FFFD in that place, and nothing else moves.
TEST(ParseJson, LoneSurrogateEscapesReadAsTheReplacementCharacter) {
  struct Case {
    std::string text;
    std::optional<Json> expected;
  } cases[] = {
      {R"("cut \ud83d")", Json("cut " + kReplacement)},
      {R"("\ude00 cut")", Json(kReplacement + " cut")},
      {R"("a\ud800b")", Json("a" + kReplacement + "b")},
      {R"("\uD800\uDBFF")", Json(kReplacement + kReplacement)},
      // A low half before a high half is two lone halves.
      {R"("\ude00\ud83d")", Json(kReplacement + kReplacement)},
      // A pair stays one character, beside a lone half or after one.
      {R"("\ud83d\ude00\ud83d")", Json(kGrinning + kReplacement)},
      {R"("\ud83d\ud83d\ude00")", Json(kReplacement + kGrinning)},
      {R"("\ud83d\u0041")", Json(kReplacement + "A")},
      // An escaped backslash is no escape: the text after it stays as it is.
      {R"("\\ud83d \ud83d")", Json("\\ud83d " + kReplacement)},
      {R"("\\\ud83d")", Json("\\" + kReplacement)},
      {R"(["\\", "\ud800"])", Json::array({"\\", kReplacement})},
      // Keys, nested values and the end of the text.
      {R"({"\udc00": {"k": ["\ud800"]}})",
       Json::object({{kReplacement, Json::object({{"k", Json::array({kReplacement})}})}})},
      {R"("\ud800")", Json(kReplacement)},
      // Text that is not JSON stays refused, a lone half in it or not.
      {R"("\ud800)", std::nullopt},
      {R"("\ud80)", std::nullopt},
      {R"("\ud800\)", std::nullopt},
      {R"("\ud800\u)", std::nullopt},
      {R"("\ud800\ud)", std::nullopt},
      {R"({"a": \ud800})", std::nullopt},
      {R"("\ud800" x)", std::nullopt},
      {R"("\x" "\ud800")", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_json(c.text), c.expected) << c.text;
  }
}

TEST(ParseJson, TheDepthLimitHoldsWithALoneSurrogateInTheText) {
  EXPECT_EQ(parse_json(R"([["\ud800"]])", 2), Json::array({Json::array({kReplacement})}));
  EXPECT_EQ(parse_json(R"([["\ud800"]])", 1), std::nullopt);
  EXPECT_EQ(parse_json(R"(["\ud800", [[]]])", 2), std::nullopt);
}

}  // namespace
}  // namespace kiv::host
