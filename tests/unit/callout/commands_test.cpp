// The callout commands without a display: what they hold, answer and refuse. The window side
// is exercised by the integration tests.
#include "callout/callout.hpp"
#include "host/app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace kiv::callout {
namespace {

using host::Json;
using namespace std::chrono_literals;

struct Answer {
  bool ok = false;
  Json body;
  bool operator==(const Answer&) const = default;
};

Answer ok(Json body = nullptr) { return {true, std::move(body)}; }
Answer error(const std::string& text) { return {false, text}; }

class CalloutCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = host::AppBuilder().plugin(plugin()).build_headless(host::HostContext{});
    ASSERT_TRUE(built) << built.error().message;
    app_ = std::move(*built);
    app_->handle().state().manage<CalloutState>();
  }

  Answer call(const std::string& command, const Json& args, const std::string& label = "main") {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    app_->invoke("plugin:kiv-callout|" + command, args, label, host::CallOrigin::local("kivapp://localhost"),
                 [promise](bool ok, std::string body) {
                   promise->set_value({ok, ok ? host::parse_json(body).value_or("<not JSON>") : Json(body)});
                 });
    if (answer.wait_for(10s) != std::future_status::ready) return error("no answer");
    return answer.get();
  }

  Inner held() {
    auto& state = app_->handle().state<CalloutState>();
    std::lock_guard lock(state.lock);
    return state.inner;
  }

  std::unique_ptr<host::App> app_;
};

TEST_F(CalloutCommands, ShowHoldsTheCalloutEvenWhenNoWindowCanOpen) {
  EXPECT_EQ(call("callout_pending", Json::object()), ok());
  // Keys arrive in any order and are held, and handed back, sorted.
  Json callout = Json::parse(R"({"text":"Deploy?","id":"c1","options":[{"label":"Yes","customId":"y"}]})");
  EXPECT_EQ(call("callout_show", {{"callout", callout}}, "aux-2"), error("could not open the callout window"));
  EXPECT_EQ(call("callout_pending", Json::object()), ok(callout));
  EXPECT_EQ(held().origin, "aux-2");

  // Anything at all is accepted as a callout; null is held and answered as null.
  EXPECT_EQ(call("callout_show", {{"callout", "just text"}}), error("could not open the callout window"));
  EXPECT_EQ(call("callout_pending", Json::object()), ok("just text"));
  EXPECT_EQ(call("callout_show", {{"callout", nullptr}}), error("could not open the callout window"));
  EXPECT_EQ(call("callout_pending", Json::object()), ok(nullptr));
  EXPECT_EQ(held().origin, "main");
}

TEST_F(CalloutCommands, BadArgumentsChangeNothing) {
  call("callout_show", {{"callout", {{"id", "c1"}}}}, "aux-1");
  const std::pair<std::string, Json> bad_calls[] = {
      {"callout_show", Json::object()},
      {"callout_answer", {{"id", 7}}},
      {"callout_answer", {{"id", "c1"}, {"customId", 3}}},
      {"callout_answer", Json::object()},
      {"callout_reply", {{"id", "c1"}, {"text", nullptr}}},
      {"callout_reply", {{"id", "c1"}}},
      {"callout_hide", {{"id", 1}}},
      {"callout_open", {{"id", false}}},
  };
  for (const auto& [command, args] : bad_calls) {
    SCOPED_TRACE(command + " " + args.dump());
    auto answer = call(command, args, "main");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body.get<std::string>().rfind("invalid args `", 0), 0u) << answer.body;
    EXPECT_EQ(held().current, (Json{{"id", "c1"}}));
    EXPECT_EQ(held().origin, "aux-1");
  }
  EXPECT_EQ(
      call("callout_show", Json::object()),
      error("invalid args `callout` for command `callout_show`: command callout_show missing required key callout"));
  EXPECT_EQ(call("callout_answer", {{"id", 7}}),
            error("invalid args `id` for command `callout_answer`: invalid type: integer `7`, expected a string"));
}

TEST_F(CalloutCommands, AnswersClearOnlyTheCalloutTheyName) {
  struct Case {
    std::string name;
    Json held;
    std::string command;
    Json args;
    bool cleared;
  };
  const Case cases[] = {
      {"answer for the held id", {{"id", "c1"}}, "callout_answer", {{"id", "c1"}, {"customId", "y"}}, true},
      {"dismissal for the held id", {{"id", "c1"}}, "callout_answer", {{"id", "c1"}, {"customId", nullptr}}, true},
      {"answer for another id", {{"id", "c1"}}, "callout_answer", {{"id", "c2"}}, false},
      {"reply for the held id", {{"id", "c1"}}, "callout_reply", {{"id", "c1"}, {"text", ""}}, true},
      {"numeric held id is never named", {{"id", 7}}, "callout_reply", {{"id", "7"}, {"text", "x"}}, false},
      {"hide for another id", {{"id", "c1"}}, "callout_hide", {{"id", "c2"}}, false},
      {"hide for the held id", {{"id", "c1"}}, "callout_hide", {{"id", "c1"}}, true},
      {"hide without an id", {{"id", 7}}, "callout_hide", Json::object(), true},
      {"hide with a null id", {{"text", "no id"}}, "callout_hide", {{"id", nullptr}}, true},
      {"open never clears", {{"id", "c1"}}, "callout_open", {{"id", "c1"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    call("callout_show", {{"callout", c.held}}, "aux-1");
    EXPECT_EQ(call(c.command, c.args), ok());
    EXPECT_EQ(held().current.has_value(), !c.cleared);
    // The window that asked stays the target of later answers.
    EXPECT_EQ(held().origin, "aux-1");
  }
}

TEST_F(CalloutCommands, OnlyTheSixCommandsExist) {
  EXPECT_EQ(call("callout_move", Json::object()), error("Command callout_move not found"));
  EXPECT_EQ(call("Callout_pending", Json::object()), error("Command Callout_pending not found"));
}

TEST(CalloutLimits, ShippedValues) { EXPECT_EQ(Limits{}.show_pacing, 16ms); }

}  // namespace
}  // namespace kiv::callout
