// The text a page's call and its answer travel as.
#include "core/call_message.hpp"

#include <gtest/gtest.h>

namespace kiv::host {
namespace {

TEST(CallMessage, SplitsOriginKeyAndArgumentsAndDecodesTheKey) {
  struct Case {
    std::string message;
    bool parses;
    std::string origin, key, body;
  } cases[] = {
      {"https://kiv.example\nplugin%3Aapp%7Cversion\n{}", true, "https://kiv.example", "plugin:app|version", "{}"},
      {"kivapp://localhost\nopen_in_browser\n{\"url\":\"a\\nb\"}", true, "kivapp://localhost", "open_in_browser",
       "{\"url\":\"a\\nb\"}"},
      // Only the first two line breaks separate: the page's own text may hold more.
      {"null\nk\n{\n\"a\": 1\n}", true, "null", "k", "{\n\"a\": 1\n}"},
      {"https://kiv.example\nplugin%3Aapp%7Cversion\n", true, "https://kiv.example", "plugin:app|version", ""},
      {"https://kiv.example\n\n{}", true, "https://kiv.example", "", "{}"},
      // Escapes that do not decode, or decode to NUL, leave no key (no command is found by it).
      {"o\nplugin%3\n{}", true, "o", "", "{}"},
      {"o\n%zz\n{}", true, "o", "", "{}"},
      {"o\nbad%00name\n{}", true, "o", "", "{}"},
      {"o\n%E2%9C%93\n{}", true, "o", "\xE2\x9C\x93", "{}"},
      // A message without both separators is not a call.
      {"https://kiv.example\nplugin%3Aapp%7Cversion", false, "", "", ""},
      {"https://kiv.example", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto call = parse_call_message(c.message);
    ASSERT_EQ(call.has_value(), c.parses) << c.message;
    if (!call) continue;
    EXPECT_EQ(call->origin, c.origin) << c.message;
    EXPECT_EQ(call->key, c.key) << c.message;
    EXPECT_EQ(call->body, c.body) << c.message;
  }
}

TEST(CallMessage, AnswersCarryTheirOutcomeFirst) {
  EXPECT_EQ(answer_message(true, "\"0.2.46\""), "1\"0.2.46\"");
  EXPECT_EQ(answer_message(true, ""), "1");
  EXPECT_EQ(answer_message(false, "Command x not found"), "0Command x not found");
  EXPECT_EQ(answer_message(false, std::string("a\0b", 3)), std::string("0a\0b", 4));
}

}  // namespace
}  // namespace kiv::host
