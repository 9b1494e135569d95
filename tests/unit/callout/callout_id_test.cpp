#include "callout/callout_id.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kiv::callout {
namespace {

using host::Json;

Json parsed(const std::string& text) { return Json::parse(text); }

struct SameCase {
  std::string held;  // empty: nothing held
  std::string incoming;
  bool same;
};

// Parsed from text, so numbers carry the types a page's JSON gives them.
const SameCase kSameCases[] = {
    {"", R"({"id":"a"})", false},
    {"", R"({"text":"no id"})", true},
    {"", "null", true},
    {"", R"("just text")", true},
    {R"({"id":"a"})", R"({"id":"a","more":2})", true},
    {R"({"id":"a"})", R"({"id":"b"})", false},
    {R"({"id":"5"})", R"({"id":5})", false},
    {R"({"id":1})", R"({"id":1.0})", false},
    {R"({"id":1.0})", R"({"id":1.0})", true},
    {R"({"id":1})", R"({"id":1})", true},
    {R"({"id":-1})", R"({"id":18446744073709551615})", false},
    {R"({"id":0})", R"({"id":-0})", true},
    {R"({"id":null})", R"({"id":null})", true},
    {R"({"id":null})", R"({})", false},
    {R"({"id":true})", R"({"id":1})", false},
    {R"({"id":[1,"x"]})", R"({"id":[1,"x"]})", true},
    {R"({"id":[1,"x"]})", R"({"id":[1.0,"x"]})", false},
    {R"({"id":[1]})", R"({"id":[1,1]})", false},
    {R"({"id":{"a":1,"b":[2]}})", R"({"id":{"b":[2],"a":1}})", true},
    {R"({"id":{"a":1}})", R"({"id":{"a":1.0}})", false},
    {R"({"id":{"a":1}})", R"({"id":{"a":1,"b":1}})", false},
    {R"({"text":"held without id"})", R"({"text":"other"})", true},
    {R"({"text":"held without id"})", R"({"id":"a"})", false},
    {"null", R"({"text":"no id"})", true},
};

TEST(CalloutId, SameCalloutComparesIdsStrictly) {
  for (const auto& c : kSameCases) {
    SCOPED_TRACE(c.held + " then " + c.incoming);
    std::optional<Json> held;
    if (!c.held.empty()) held = parsed(c.held);
    EXPECT_EQ(same_callout(held, parsed(c.incoming)), c.same);
  }
}

TEST(CalloutId, OnlyStringIdsCanBeNamed) {
  EXPECT_EQ(string_id(parsed(R"({"id":"7"})")), "7");
  EXPECT_EQ(string_id(parsed(R"({"id":7})")), std::nullopt);
  EXPECT_EQ(string_id(parsed(R"({"id":null})")), std::nullopt);
  EXPECT_EQ(string_id(parsed(R"({"text":"x"})")), std::nullopt);
  EXPECT_EQ(string_id(parsed(R"(["id"])")), std::nullopt);
  EXPECT_EQ(string_id(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace kiv::callout
