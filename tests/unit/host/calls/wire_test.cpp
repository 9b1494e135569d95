// The text a page's call and its answer travel as.
#include "calls/wire.hpp"

#include <gtest/gtest.h>

namespace kiv::host::wire {
namespace {

TEST(CallMessage, SplitsOriginDocumentKeyAndArgumentsAndDecodesTheKey) {
  struct Case {
    std::string message;
    bool parses;
    std::string origin, document, key, body;
  } cases[] = {
      {"https://kiv.example\nd1\nplugin%3Aapp%7Cversion\n{}", true, "https://kiv.example", "d1", "plugin:app|version",
       "{}"},
      {"kivapp://localhost\nd2\nopen_in_browser\n{\"url\":\"a\\nb\"}", true, "kivapp://localhost", "d2",
       "open_in_browser", "{\"url\":\"a\\nb\"}"},
      // Only the first three line breaks separate: the page's own text may hold more.
      {"null\nd\nk\n{\n\"a\": 1\n}", true, "null", "d", "k", "{\n\"a\": 1\n}"},
      {"https://kiv.example\nd\nplugin%3Aapp%7Cversion\n", true, "https://kiv.example", "d", "plugin:app|version", ""},
      {"https://kiv.example\nd\n\n{}", true, "https://kiv.example", "d", "", "{}"},
      {"https://kiv.example\n\nk\n{}", true, "https://kiv.example", "", "k", "{}"},
      // Escapes that do not decode, or decode to NUL, leave no key (no command is found by it).
      {"o\nd\nplugin%3\n{}", true, "o", "d", "", "{}"},
      {"o\nd\n%zz\n{}", true, "o", "d", "", "{}"},
      {"o\nd\nbad%00name\n{}", true, "o", "d", "", "{}"},
      {"o\nd\n%E2%9C%93\n{}", true, "o", "d", "\xE2\x9C\x93", "{}"},
      // A message without all three separators is not a call.
      {"https://kiv.example\nplugin%3Aapp%7Cversion\n{}", false, "", "", "", ""},
      {"https://kiv.example\nd\nplugin%3Aapp%7Cversion", false, "", "", "", ""},
      {"https://kiv.example", false, "", "", "", ""},
      {"", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto call = parse_call_message(c.message);
    ASSERT_EQ(call.has_value(), c.parses) << c.message;
    if (!call) continue;
    EXPECT_EQ(call->origin, c.origin) << c.message;
    EXPECT_EQ(call->document, c.document) << c.message;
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
}  // namespace kiv::host::wire
