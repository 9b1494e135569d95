// Command calls without windows: argument reading, exactly-once answers, dispatch texts.
#include "host/app.hpp"
#include "host/process.hpp"
#include "host/runtime.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kiv::host {
namespace {

// On success the body is JSON text, so a string answer arrives with its quotes, as "\"first\""
// below; an error body is the bare message.
struct Answer {
  bool ok = false;
  std::string body;
};

// Turns the callback style of App::invoke into futures, so a test can block on an answer or hold
// several open at once. The app is built without windows; a label such as "main" is just text
// passed along with the call.
class HeadlessApp {
 public:
  explicit HeadlessApp(AppBuilder builder, AdmissionHook admission = {}) {
    HostContext context;
    context.product_name = "KIV";
    context.version = "0.2.46";
    context.identifier = "dev.kiv.unit";
    context.admission = std::move(admission);
    auto built = builder.build_headless(context);
    // ASSERT macros return from the enclosing function and cannot be used in a constructor, so a
    // failed build is thrown; gtest reports the exception as a failure of the running test.
    if (!built) throw std::runtime_error(built.error().message);
    app_ = std::move(*built);
  }

  Answer call(const std::string& key, Json args, const std::string& label = "main",
              CallOrigin origin = CallOrigin::local("kivapp://localhost")) {
    auto future = start(key, std::move(args), label, std::move(origin));
    // A lost answer shows up as a failed comparison against "<no answer>" instead of hanging the
    // test run.
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {false, "<no answer>"};
    return future.get();
  }

  // Makes the call without waiting for its answer.
  std::future<Answer> start(const std::string& key, Json args, const std::string& label = "main",
                            CallOrigin origin = CallOrigin::local("kivapp://localhost")) {
    // Shared, because the callback may run after this function has returned or after call() has
    // given up waiting. It also keeps the callback copyable, which a captured std::promise would
    // not. set_value throws on a second use, so the callback relies on being run at most once.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    app_->invoke(key, std::move(args), label, std::move(origin), [promise](bool ok, std::string body) {
      promise->set_value({ok, std::move(body)});
    });
    return future;
  }

  AppHost handle() { return app_->handle(); }

 private:
  std::unique_ptr<App> app_;
};

// The handlers check nothing themselves: a bad argument ends the handler inside arg, and the text
// of that error becomes the answer.
CommandPlugin typed_plugin() {
  return CommandPluginBuilder("typed")
      .sync("read",
            [](AppHost&, const CommandCall& call) -> Json {
              // Read in a fixed order: the first bad argument is the one reported.
              Json out;
              out["text"] = call.arg<std::string>("text");
              out["flag"] = call.arg<bool>("flag");
              out["port"] = call.arg<std::uint16_t>("port");
              out["stream"] = call.arg<std::uint32_t>("stream");
              // A missing key and an explicit null both come back empty here and give "none"; the
              // required arguments above reject both, with different texts.
              out["note"] = call.optional_arg<std::string>("note").value_or("none");
              return out;
            })
      .async("read_async", [](AppHost, CommandCall call) -> Task<Json> { co_return call.arg<std::string>("text"); })
      .build();
}

TEST(CommandArguments, AreReadInOrderWithExactTexts) {
  AppBuilder builder;
  builder.plugin(typed_plugin());
  HeadlessApp app(std::move(builder));
  const Json good = {{"text", "a"}, {"flag", true}, {"port", 80}, {"stream", 4294967295u}};
  // Copies the good arguments and changes one key, so each case built with it differs from a
  // passing call in one place. A discarded value means "remove the key"; null cannot play that
  // part because it is a tested value itself.
  auto with = [&](const std::string& key, Json value) {
    Json args = good;
    if (value.is_discarded()) {
      args.erase(key);
    } else {
      args[key] = value;
    }
    return args;
  };
  const Json missing = Json(Json::value_t::discarded);
  const std::string prefix = "invalid args `";
  // The texts separate a wrong kind from a wrong range: "yes" for a boolean is an invalid type,
  // while 70000 is an integer but above the u16 maximum of 65535, so it is an invalid value. 1.5
  // counts as a wrong kind for u32. Null in place of all the arguments reads like an empty object,
  // whereas an array or a string is refused as not being a map.
  struct Case {
    std::string name;
    Json args;
    bool ok;
    std::string body;
  } cases[] = {
      {"all good", good, true, R"({"flag":true,"note":"none","port":80,"stream":4294967295,"text":"a"})"},
      {"extra keys are ignored", with("extra", {1, 2}), true,
       R"({"flag":true,"note":"none","port":80,"stream":4294967295,"text":"a"})"},
      {"optional null", with("note", nullptr), true,
       R"({"flag":true,"note":"none","port":80,"stream":4294967295,"text":"a"})"},
      {"optional given", with("note", "hi"), true,
       R"({"flag":true,"note":"hi","port":80,"stream":4294967295,"text":"a"})"},
      {"missing text", with("text", missing), false,
       "invalid args `text` for command `read`: command read missing required key text"},
      {"null for required", with("text", nullptr), false,
       "invalid args `text` for command `read`: invalid type: null, expected a string"},
      {"number for text", with("text", 5), false,
       "invalid args `text` for command `read`: invalid type: integer `5`, expected a string"},
      {"string for bool", with("flag", "yes"), false,
       "invalid args `flag` for command `read`: invalid type: string \"yes\", expected a boolean"},
      {"port too big", with("port", 70000), false,
       "invalid args `port` for command `read`: invalid value: integer `70000`, expected u16"},
      {"negative stream", with("stream", -1), false,
       "invalid args `stream` for command `read`: invalid value: integer `-1`, expected u32"},
      {"float stream", with("stream", 1.5), false,
       "invalid args `stream` for command `read`: invalid type: floating point `1.5`, expected u32"},
      {"first bad wins", Json{{"flag", "x"}}, false,
       "invalid args `text` for command `read`: command read missing required key text"},
      {"not an object", Json::array({1, 2}), false,
       "invalid args `text` for command `read`: invalid type: sequence, expected a map"},
      {"a bare string", Json("text"), false,
       "invalid args `text` for command `read`: invalid type: string \"text\", expected a map"},
      {"null arguments", nullptr, false,
       "invalid args `text` for command `read`: command read missing required key text"},
  };
  for (const auto& c : cases) {
    auto answer = app.call("plugin:typed|read", c.args);
    EXPECT_EQ(answer.ok, c.ok) << c.name;
    EXPECT_EQ(answer.body, c.body) << c.name;
  }
  // Here arg throws inside a coroutine, and the error must reach the caller in the same form as
  // from a sync handler.
  auto async_answer = app.call("plugin:typed|read_async", Json::object());
  EXPECT_FALSE(async_answer.ok);
  EXPECT_EQ(async_answer.body,
            "invalid args `text` for command `read_async`: command read_async missing required key text");
}

TEST(CommandDispatch, AnswersEveryCallExactlyOnce) {
  // Atomic because the handler counts on the UI thread while the test reads on its own.
  std::atomic<int> late_answers{0};
  AppBuilder builder;
  builder.plugin(CommandPluginBuilder("once")
                     .async("throws",
                            [](AppHost, CommandCall) -> Task<Json> {
                              // The co_return below is never reached, but it makes the lambda a
                              // coroutine. Without it this would be a plain function that throws
                              // before any Task exists, which is a different path.
                              throw CommandError("task failed");
                              co_return nullptr;
                            })
                     .async("drops",
                            [](AppHost, CommandCall call) -> Task<Json> {
                              // Hand the call to nobody: the last copy goes with this frame.
                              throw std::runtime_error("dropped: " + call.command());
                              co_return nullptr;
                            })
                     .sync("twice",
                           [&late_answers](AppHost&, const CommandCall& call) -> Json {
                             // Three attempts at one answer: resolve wins, and the reject and the
                             // returned "third" change nothing. answered() is already true here,
                             // so the counter ends at 1.
                             call.resolve("first");
                             call.reject("second");
                             if (call.answered()) ++late_answers;
                             return "third";
                           })
                     .build());
  // Returning true claims the call. For false the caller is told the command was not found, as
  // "other_level" shows below.
  builder.app_command_handler([](AppHost&, const CommandCall& call) {
    if (call.command() != "app_level") return false;
    call.resolve("app answer");
    return true;
  });
  HeadlessApp app(std::move(builder));
  EXPECT_EQ(app.call("plugin:once|throws", Json::object()).body, "task failed");
  // An ordinary std::exception is answered with its what() text, just as a CommandError is.
  EXPECT_EQ(app.call("plugin:once|drops", Json::object()).body, "dropped: drops");
  auto twice = app.call("plugin:once|twice", Json::object());
  EXPECT_TRUE(twice.ok);
  EXPECT_EQ(twice.body, "\"first\"");
  EXPECT_EQ(app.call("plugin:once|other", Json::object()).body, "Command other not found");
  // Calls are dispatched one after another on the UI thread: the handler that answered early
  // has finished by the time the next call is answered.
  EXPECT_EQ(late_answers, 1);
  EXPECT_EQ(app.call("plugin:nobody|other", Json::object()).body, "Command other not found");
  EXPECT_EQ(app.call("app_level", Json::object()).body, "\"app answer\"");
  EXPECT_EQ(app.call("other_level", Json::object()).body, "Command other_level not found");
}

TEST(CommandDispatch, PlainFunctionsRunOnWorkersOrThreadsOfTheirOwn) {
  // More blocking commands waiting at once than the pool has workers: they hold threads of
  // their own, so a pooled command is still answered meanwhile.
  constexpr int kWaiting = 64;
  std::promise<void> release;
  // A plain future has a single owner; the shared one is copied into the handler so that all 64
  // running calls can wait on the same release.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting{0};
  AppBuilder builder;
  builder.plugin(
      CommandPluginBuilder("plain")
          .blocking("wait",
                    [released, &waiting](AppHost&, const CommandCall&) -> Json {
                      ++waiting;
                      released.wait();
                      return "woke";
                    })
          .pooled("echo", [](AppHost&, const CommandCall& call) -> Json { return call.arg<std::string>("text"); })
          .pooled("fail", [](AppHost&, const CommandCall&) -> Json { throw CommandError("no way"); })
          .build());
  HeadlessApp app(std::move(builder));
  std::vector<std::future<Answer>> waits;
  for (int i = 0; i < kWaiting; ++i) waits.push_back(app.start("plugin:plain|wait", Json::object()));
  // The pooled calls below prove something only once every waiter is really blocked. Made earlier,
  // they could be answered before the waiters had taken any threads.
  ASSERT_TRUE(test::wait_until([&] { return waiting == kWaiting; })) << waiting << " of " << kWaiting << " started";

  auto echo = app.call("plugin:plain|echo", Json{{"text", "hi"}});
  EXPECT_TRUE(echo.ok);
  EXPECT_EQ(echo.body, "\"hi\"");
  EXPECT_EQ(app.call("plugin:plain|echo", Json::object()).body,
            "invalid args `text` for command `echo`: command echo missing required key text");
  auto fail = app.call("plugin:plain|fail", Json::object());
  EXPECT_FALSE(fail.ok);
  EXPECT_EQ(fail.body, "no way");

  // This one call wakes every waiter, so it has to come before the loop that collects their
  // answers.
  release.set_value();
  for (auto& wait : waits) {
    ASSERT_EQ(wait.wait_for(test::kPatience), std::future_status::ready);
    EXPECT_EQ(wait.get().body, "\"woke\"");
  }
}

TEST(CommandDispatch, ADeferredCommandIsAnsweredWhenItsHandlerSaysSo) {
  std::mutex mutex;
  std::vector<CommandCall> kept;
  AppBuilder builder;
  builder.plugin(CommandPluginBuilder("later")
                     .deferred("keep",
                               [&](AppHost&, const CommandCall& call) {
                                 // Called only for its check: on a bad argument it throws before
                                 // the push_back, so a refused call is never kept and the count
                                 // below stays at 2.
                                 call.arg<std::string>("text");
                                 std::lock_guard lock(mutex);
                                 kept.push_back(call);
                               })
                     .build());
  HeadlessApp app(std::move(builder));
  auto first = app.start("plugin:later|keep", Json{{"text", "a"}});
  auto second = app.start("plugin:later|keep", Json{{"text", "b"}});
  // Bad arguments are refused at once. Calls are dispatched in order, so by this answer the two
  // before it are kept, unanswered.
  EXPECT_EQ(app.call("plugin:later|keep", Json::object()).body,
            "invalid args `text` for command `keep`: command keep missing required key text");
  std::vector<CommandCall> calls;
  {
    std::lock_guard lock(mutex);
    // Empties the handler's list, leaving the copies in calls as the ones that hold the two calls
    // open. A copy left behind in kept would stop calls.clear() from ending the second call.
    calls = std::exchange(kept, {});
  }
  ASSERT_EQ(calls.size(), 2u);
  // A zero timeout only polls: the handler has returned, yet the call is still open.
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // The answer comes from a thread unrelated to the dispatch, and the arguments are still readable
  // after the handler has returned.
  std::thread([call = calls[0]] { call.resolve(call.arg<std::string>("text") + " later"); }).join();
  ASSERT_EQ(first.wait_for(test::kPatience), std::future_status::ready);
  EXPECT_EQ(first.get().body, "\"a later\"");
  // A call the handler lets go of unanswered still gets an answer.
  calls.clear();
  // The first call was already answered, so dropping its copy adds nothing; only the second gets
  // the fallback text.
  ASSERT_EQ(second.wait_for(test::kPatience), std::future_status::ready);
  EXPECT_EQ(second.get().body, "the command ended without an answer");
}

TEST(CommandDispatch, RefusalComesBeforeNotFound) {
  AppBuilder builder;
  builder.plugin(typed_plugin());
  HeadlessApp app(std::move(builder), admit_local_only);
  auto remote = CallOrigin::remote("https://evil.example");
  // The refusal names the whole key and reads the same for an existing command and an unknown one,
  // so a refused origin cannot tell them apart.
  EXPECT_EQ(app.call("plugin:typed|read", Json::object(), "main", remote).body,
            "Command plugin:typed|read not allowed by ACL");
  EXPECT_EQ(app.call("plugin:typed|nope", Json::object(), "main", remote).body,
            "Command plugin:typed|nope not allowed by ACL");
  // The local origin that call() uses by default passes the same hook. This test registers no
  // plugin named app; the answer is the version set in HostContext.
  EXPECT_EQ(app.call("plugin:app|version", Json::object()).body, "\"0.2.46\"");
}

TEST(Responder, AnswersWithAnErrorWhenDroppedUnanswered) {
  std::vector<Answer> answers;
  {
    // Copies share one answer. Both go at the end of the block, and only the last one to go
    // reports the error, hence a single entry.
    Responder responder([&](bool ok, std::string body) { answers.push_back({ok, std::move(body)}); });
    Responder copy = responder;
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].ok);
  EXPECT_EQ(answers[0].body, "the command ended without an answer");
}

TEST(Json, OutsideTextIsParsedWithoutExceptionsAndWithADepthLimit) {
  // The depth limit lies between 100 and 200 nested arrays. The 100000 brackets below could
  // exhaust the stack of a recursive parser that had no limit.
  EXPECT_TRUE(parse_json(std::string(100, '[') + std::string(100, ']')));
  EXPECT_FALSE(parse_json(std::string(200, '[') + std::string(200, ']')));
  EXPECT_FALSE(parse_json(std::string(100000, '[')));
  EXPECT_FALSE(parse_json("{\"a\":1} trailing"));
  EXPECT_FALSE(parse_json(""));
  // 0xFF is not valid UTF-8; it is replaced by U+FFFD, the bytes EF BF BD, where a strict dump
  // would throw.
  EXPECT_EQ(dump_json(Json("bad \xff byte")), "\"bad \xEF\xBF\xBD byte\"");
  // U+2028 is legal inside JSON strings but ended a line in older JavaScript, so it is escaped.
  // The single quote and the closing tag pass through unchanged.
  EXPECT_EQ(json_string_literal("a\u2028b'\"</script>"), "\"a\\u2028b'\\\"</script>\"");
}

TEST(StateRegistry, FirstValueWinsAndMissingStateIsFatal) {
  StateRegistry states;
  EXPECT_TRUE(states.manage<int>(1));
  // The second manage reports false and leaves the stored 1 untouched.
  EXPECT_FALSE(states.manage<int>(2));
  EXPECT_EQ(states.get<int>(), 1);
  // EXPECT_EXIT runs the statement in a child process, so the exit with code 101 does not end the
  // test program; the message is matched against stderr.
  EXPECT_EXIT(states.get<double>(), ::testing::ExitedWithCode(101), "state not managed");
}

TEST(OsErrors, ReadAsTheSystemDescriptionThenTheNumber) {
  // These are Linux errno values: 2 is ENOENT and 111 is ECONNREFUSED, which has other numbers on
  // other systems.
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(111), "Connection refused (os error 111)");
}

}  // namespace
}  // namespace kiv::host
