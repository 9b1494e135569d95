// Tool calls on driver sessions: against a real Model Context Protocol server written with the
// official SDK, and against the stand-in driver for the faults a real server does not make.
#include "computer/pending_calls.hpp"
#include "computer/session.hpp"
#include "computer_fixture.hpp"
#include "host/runtime.hpp"

#include <asio/posix/stream_descriptor.hpp>

#include <sys/wait.h>

namespace kiv::computer::test {
namespace {

const auto* const kConfigRoot = ::testing::AddGlobalTestEnvironment(new PrivateConfigRoot);

const Json kRunning = {{"stdout", "is running\nsocket: /tmp/cua.sock\n"}};

Json text_result(const std::string& text) { return {{"content", {{{"type", "text"}, {"text", text}}}}}; }

class Sessions : public ComputerTest {
 protected:
  // The driver's `mcp` as given, its service running.
  StandinDriver& serving(const Json& mcp) {
    auto& driver = driver_at_home();
    driver.scenario({{"status", kRunning}, {"mcp", mcp}});
    return driver;
  }
  static Json script(Json behaviour = Json::object()) {
    behaviour["mode"] = "script";
    return behaviour;
  }
  std::vector<int> session_pids() {
    std::vector<int> pids;
    for (const auto& run : driver_->runs({"mcp"})) pids.push_back(run["pid"]);
    return pids;
  }
};

TEST_F(Sessions, TheSdkServer) {
  ASSERT_TRUE(fs::exists(kMcpPeer / "node_modules/@modelcontextprotocol/sdk/package.json"))
      << "the MCP SDK is not installed: run scripts/install-test-peers.sh";
  serving(StandinDriver::sdk_server());
  ComputerApp app;
  EXPECT_EQ(app.tool("s", "get_screen_size"), ok(text_result("1920x1080")));
  // The arguments reach the server as the page gave them, keys in byte order.
  EXPECT_EQ(app.tool("s", "type_text", {{"text", "héllo"}, {"Z", {{"b", 1}, {"a", nullptr}}}}),
            ok(text_result(R"({"Z":{"a":null,"b":1},"text":"héllo"})")));
  // A failed tool is still a tool result.
  EXPECT_EQ(app.tool("s", "click", {{"x", 1}}),
            ok({{"content", {{{"type", "text"}, {"text", "nothing to click there"}}}}, {"isError", true}}));
  // A protocol error fails the call and keeps the session.
  EXPECT_EQ(app.tool("s", "drag"), error("MCP error -32602: Unknown tool: drag"));
  EXPECT_EQ(app.tool("s", "get_screen_size"), ok(text_result("1920x1080")));
  EXPECT_EQ(session_pids().size(), 1u);
  EXPECT_EQ(app.call("computer_stop"), ok(nullptr));
  EXPECT_TRUE(gone(session_pids()[0]));
}

TEST_F(Sessions, HandshakeAndNumbering) {
  auto& driver =
      serving(script({{"tools", {{"list_apps", {{"answer", {{"error", {{"code", 1}, {"message", "no"}}}}}}}}}}));
  ComputerApp app;
  EXPECT_EQ(app.tool("s", "get_screen_size", nullptr), ok(text_result("ok")));
  EXPECT_EQ(app.tool("s", "list_apps", Json::array()), error("no"));
  EXPECT_EQ(app.tool("s", "zoom", {{"level", 2}}, 5000), ok(text_result("ok")));
  EXPECT_EQ(
      driver.received(),
      (std::vector<std::string>{
          R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":)"
          R"({"name":"kiv-desktop","version":"0.1.0"},"protocolVersion":"2025-06-18"}})",
          R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
          R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":null,"name":"get_screen_size"}})",
          R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":[],"name":"list_apps"}})",
          R"({"id":4,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"level":2},"name":"zoom"}})",
      }));
  EXPECT_EQ(session_pids().size(), 1u);
}

TEST_F(Sessions, ArgumentsAndTheAllowListComeFirst) {
  ComputerApp app;  // no driver anywhere
  const std::pair<Json, std::string> cases[] = {
      {{{"tool", "click"}, {"args", nullptr}},
       "invalid args `session` for command `computer_call`: command computer_call missing required key session"},
      {{{"session", "s"}, {"args", nullptr}},
       "invalid args `tool` for command `computer_call`: command computer_call missing required key tool"},
      {{{"session", "s"}, {"tool", "click"}},
       "invalid args `args` for command `computer_call`: command computer_call missing required key args"},
      {{{"session", "s"}, {"tool", "Click"}, {"args", nullptr}}, "'Click' is not allowed on this computer"},
      {{{"session", "s"}, {"tool", " click"}, {"args", nullptr}}, "' click' is not allowed on this computer"},
      {{{"session", "s"}, {"tool", "click"}, {"args", nullptr}}, "Cua Driver is not installed on this computer"},
      {{{"session", "s"}, {"tool", "click"}, {"args", nullptr}, {"timeoutMs", nullptr}},
       "Cua Driver is not installed on this computer"},
  };
  for (const auto& [args, text] : cases) EXPECT_EQ(app.call("computer_call", args), error(text)) << args;
  for (const Json& timeout : {Json(-5), Json(1.5), Json("10")}) {
    const Answer answer =
        app.call("computer_call", {{"session", "s"}, {"tool", "nope"}, {"args", 1}, {"timeoutMs", timeout}});
    EXPECT_THAT(answer.body, ::testing::StartsWith("invalid args `timeoutMs` for command `computer_call`: "))
        << timeout;
  }
}

TEST_F(Sessions, RefusedHandshakes) {
  struct Case {
    Json initialize;
    std::string text;
  };
  const Case cases[] = {
      {{{"answer", {{"error", {{"message", "busy"}, {"code", -1}}}}}},
       R"(Cua Driver refused the session: {"code":-1,"message":"busy"})"},
      {{{"answer", {{"error", nullptr}}}}, "Cua Driver refused the session: null"},
      {{{"exit", 3}}, "Cua Driver closed the session"},
      {{{"close_output", true}}, "Cua Driver closed the session"},
      {{{"lines", {"{\"id\":{id},\"result\":\"<FF>\"}\n"}}}, "Cua Driver closed the session"},
  };
  for (const auto& c : cases) {
    serving(script({{"initialize", c.initialize}}));
    ComputerApp app;
    EXPECT_EQ(app.tool("s", "list_apps"), error(c.text)) << c.initialize;
    const auto pids = session_pids();
    EXPECT_TRUE(gone(pids.back())) << c.initialize;
  }
  // Nothing stayed in the map: the next call starts another driver.
  serving(script());
  ComputerApp app;
  EXPECT_TRUE(app.tool("s", "list_apps").ok);
}

TEST_F(Sessions, AHandshakeWithoutAnswerEndsAtItsOwnLimit) {
  serving(script({{"initialize", {{"silent", true}}}}));
  Limits limits = test_limits();
  limits.handshake = 300ms;
  ComputerApp app(limits);
  // The tool call's own limit does not stretch the handshake.
  EXPECT_EQ(app.tool("s", "list_apps", Json::object(), 60000), error("Cua Driver did not answer in time"));
  // Killed (on a slow machine it may not even have got to its log).
  for (int pid : session_pids()) EXPECT_TRUE(gone(pid));
}

TEST_F(Sessions, EveryWaitingCallFailsWhenTheOutputEnds) {
  serving(script({{"tools", {{"zoom", {{"silent", true}}}, {"scroll", {{"exit", 0}}}}}}));
  ComputerApp app;
  ASSERT_TRUE(app.tool("s", "list_apps").ok);
  auto waiting = app.start("computer_call", {{"session", "s"}, {"tool", "zoom"}, {"args", nullptr}});
  // The driver ends only once the first call is with it.
  ASSERT_TRUE(wait_until([&] { return driver_->received().size() == 4; }, kDeadline));
  EXPECT_EQ(app.tool("s", "scroll"), error("Cua Driver closed the session"));
  EXPECT_EQ(waiting.get(), error("Cua Driver closed the session"));
  EXPECT_TRUE(app.tool("s", "list_apps").ok);
  EXPECT_EQ(session_pids().size(), 2u);
}

TEST_F(Sessions, AnswersThatDoNotCount) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool answered;
  };
  const Case cases[] = {
      {"junk before",
       {"\n", "not json\n", "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n",
        "{\"id\":{id},\"result\":\"x\"} trailing\n", "{\"id\":{id},\"result\":\"right\"}\n"},
       true},
      {"CRLF", {"{\"id\":{id},\"result\":\"right\"}\r\n"}, true},
      {"split across writes", {"{\"id\":{id},", "\"result\":\"right\"}\n"}, true},
      {"id 1.0", {"{\"id\":1.0,\"result\":\"wrong\"}\n"}, false},
      {"id as text", {"{\"id\":\"{id}\",\"result\":\"wrong\"}\n"}, false},
      {"id -1", {"{\"id\":-1,\"result\":\"wrong\"}\n"}, false},
      {"another id", {"{\"id\":99,\"result\":\"wrong\"}\n"}, false},
  };
  for (const auto& c : cases) {
    serving(script({{"tools", {{"zoom", {{"lines", c.lines}}}}}}));
    ComputerApp app;
    const Answer answer = app.tool("s", "zoom", Json::object(), 1500);
    if (c.answered) {
      EXPECT_EQ(answer, ok("right")) << c.name;
    } else {
      EXPECT_EQ(answer, error("Cua Driver did not answer in time")) << c.name;
    }
  }
}

// Answers as deep as an accessibility tree of a large window, or too deep or too large to read:
// each call is answered at once (a broken reader leaves it to wait out its limit), and the
// session goes on.
TEST_F(Sessions, DeepAndLargeAnswers) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto answer = [](const std::string& result) {
    return "{\"id\":{id},\"jsonrpc\":\"2.0\",\"result\":" + result + "}\n";
  };
  const std::string deep = nested(5000);
  Limits limits = test_limits();
  limits.answer_line_max = 1 << 20;
  serving(script({{"tools",
                   {{"get_accessibility_tree", {{"lines", {answer(deep)}}}},
                    {"get_window_state", {{"lines", {answer(nested(host::kMaxCarriedJsonDepth))}}}},
                    {"zoom", {{"lines", {"{\"id\":{id},\"result\":\"" + std::string(2 << 20, 'x') + "\"}\n"}}}}}}}));
  ComputerApp app(limits);
  // Only the start of an answer: these are large.
  auto call = [&](const char* tool) {
    Answer answer = app.tool("s", tool, Json::object(), 60000);
    answer.body.resize(std::min<std::size_t>(answer.body.size(), 200));
    return answer;
  };
  const Answer tree = app.tool("s", "get_accessibility_tree", Json::object(), 60000);
  EXPECT_TRUE(tree.ok && tree.body == deep) << tree.body.substr(0, 200);
  EXPECT_EQ(call("get_window_state"), error(kAnswerTooDeep));
  EXPECT_EQ(call("zoom"), error(kAnswerTooLarge));
  EXPECT_EQ(app.tool("s", "list_apps"), ok(text_result("ok")));
  EXPECT_EQ(session_pids().size(), 1u);
}

// An answer too large to keep whose line never ends: its call fails once its id has gone by,
// not when its limit runs out.
TEST_F(Sessions, AnEndlessAnswerFailsItsCallOnceItsIdHasGoneBy) {
  Limits limits = test_limits();
  limits.answer_line_max = 1 << 20;
  serving(script({{"tools", {{"zoom", {{"lines", {"{\"id\":{id},\"result\":\"" + std::string(2 << 20, 'x')}}}}}}}));
  ComputerApp app(limits);
  // Well within its minute: the old reader let the call wait for the line's end, which never came.
  EXPECT_EQ(app.tool("s", "zoom", Json::object(), 60000), error(kAnswerTooLarge));
}

TEST_F(Sessions, TheLastLineCountsOnceTheOutputEnds) {
  serving(script({{"tools", {{"zoom", {{"lines", {"{\"id\":{id},\"result\":\"right\"}"}}, {"close_output", true}}}}}}));
  ComputerApp app;
  EXPECT_EQ(app.tool("s", "zoom"), ok("right"));
}

TEST_F(Sessions, ABrokenSessionIsEndedAndTheNextCallStartsAnother) {
  struct Case {
    const char* name;
    Json behaviour;
    std::string text;
  };
  const Case cases[] = {
      {"silence", {{"silent", true}}, "Cua Driver did not answer in time"},
      {"early exit", {{"exit", 0}}, "Cua Driver closed the session"},
      {"closed output", {{"close_output", true}}, "Cua Driver closed the session"},
      {"a line that is not UTF-8",
       {{"lines", {"<FF>\n", "{\"id\":{id},\"result\":1}\n"}}},
       "Cua Driver closed the session"},
  };
  for (const auto& c : cases) {
    serving(script({{"tools", {{"zoom", c.behaviour}}}}));
    ComputerApp app;
    EXPECT_EQ(app.tool("s", "zoom", Json::object(), 300), error(c.text)) << c.name;
    const int first = session_pids().back();
    EXPECT_TRUE(gone(first)) << c.name;
    EXPECT_EQ(app.tool("s", "list_apps"), ok(text_result("ok"))) << c.name;
    EXPECT_NE(session_pids().back(), first) << c.name;
  }
}

TEST_F(Sessions, ADriverThatStopsReadingCannotHoldACallForever) {
  serving(script({{"tools", {{"zoom", {{"answer", {{"result", "zoomed"}}}, {"stop_reading", true}}}}}}));
  ComputerApp app;
  ASSERT_EQ(app.tool("s", "zoom"), ok("zoomed"));
  // More than a pipe holds: the write cannot finish.
  const Json big = {{"text", std::string(1 << 20, 'x')}};
  EXPECT_EQ(app.tool("s", "type_text", big, 300), error("Cua Driver did not answer in time"));
  EXPECT_TRUE(gone(session_pids().back()));
}

TEST_F(Sessions, AnswersAreMatchedByIdNotByOrder) {
  serving(script({{"tools",
                   {{"zoom", {{"after", "scroll"}, {"answer", {{"result", "slow"}}}}},
                    {"scroll", {{"answer", {{"result", "fast"}}}}}}}}));
  ComputerApp app;
  ASSERT_TRUE(app.tool("s", "list_apps").ok);
  auto slow = app.start("computer_call", {{"session", "s"}, {"tool", "zoom"}, {"args", nullptr}});
  // Sent only once the slow one is with the driver.
  ASSERT_TRUE(wait_until([&] { return driver_->received().size() == 4; }, kDeadline));
  EXPECT_EQ(app.tool("s", "scroll"), ok("fast"));
  EXPECT_EQ(slow.get(), ok("slow"));
  EXPECT_EQ(session_pids().size(), 1u);
}

TEST_F(Sessions, OneNewIdStartsOneDriverEvenWhenCalledTwiceAtOnce) {
  serving(script());
  ComputerApp app;
  auto first = app.start("computer_call", {{"session", "new"}, {"tool", "list_apps"}, {"args", nullptr}});
  auto second = app.start("computer_call", {{"session", "new"}, {"tool", "list_apps"}, {"args", nullptr}});
  EXPECT_TRUE(first.get().ok);
  EXPECT_TRUE(second.get().ok);
  EXPECT_EQ(session_pids().size(), 1u);
  // Ids are sessions of their own; the empty text is an id like any other.
  EXPECT_TRUE(app.tool("", "list_apps").ok);
  EXPECT_EQ(session_pids().size(), 2u);
  EXPECT_EQ(app.call("computer_stop"), ok(nullptr));
  for (int pid : session_pids()) EXPECT_TRUE(gone(pid));
  EXPECT_TRUE(app.tool("new", "list_apps").ok);
  EXPECT_EQ(session_pids().size(), 3u);
}

// A driver service that hangs while one session opens: calls on open sessions, and calls that
// open other ids, go on meanwhile; a second call naming the opening id waits for it and uses
// the session it opens.
TEST_F(Sessions, AnOpeningHoldsUpOnlyCallsOnItsOwnId) {
  auto& driver = driver_at_home();
  const Json parked = {{"wait_for", "release"}, {"stdout", "is running\nsocket: /tmp/cua.sock\n"}};
  driver.scenario({{"status", {kRunning, parked, kRunning}}, {"mcp", script()}});
  ComputerApp app;
  ASSERT_TRUE(app.tool("open", "list_apps").ok);
  auto call = [&](const char* session) {
    return app.start("computer_call", {{"session", session}, {"tool", "list_apps"}, {"args", nullptr}});
  };
  auto opening = call("new");
  ASSERT_TRUE(wait_until([&] { return driver.runs({"status"}).size() == 2; }, kDeadline));
  const int parked_pid = driver.runs({"status"}).back()["pid"];
  auto again = call("new");

  EXPECT_EQ(app.tool("open", "list_apps", Json::object(), 5000), ok(text_result("ok")));
  EXPECT_EQ(app.tool("other", "list_apps", Json::object(), 1000), ok(text_result("ok")));
  // All the while the opening of "new" was held up by its service. (Past this point the test
  // would wait on a service that gave up waiting itself.)
  ASSERT_EQ(::kill(parked_pid, 0), 0);
  ASSERT_EQ(opening.wait_for(0s), std::future_status::timeout);

  write_file(driver.path().parent_path() / "release", "");
  EXPECT_EQ(opening.get(), ok(text_result("ok")));
  EXPECT_EQ(again.get(), ok(text_result("ok")));
  // One driver for each of the three ids.
  EXPECT_EQ(driver.runs({"status"}).size(), 3u);
  EXPECT_EQ(session_pids().size(), 3u);
}

// Ending every session does not wait for one being opened, and that one is never kept.
TEST_F(Sessions, StopEndsASessionStillOpening) {
  auto& driver = driver_at_home();
  const Json parked = {{"wait_for", "release"}, {"stdout", "is running\nsocket: /tmp/cua.sock\n"}};
  driver.scenario({{"status", {parked, kRunning}}, {"mcp", script()}});
  ComputerApp app;
  auto opening = app.start("computer_call", {{"session", "s"}, {"tool", "list_apps"}, {"args", nullptr}});
  ASSERT_TRUE(wait_until([&] { return driver.runs({"status"}).size() == 1; }, kDeadline));
  const int parked_pid = driver.runs({"status"})[0]["pid"];
  EXPECT_EQ(app.call("computer_stop"), ok(nullptr));
  ASSERT_EQ(::kill(parked_pid, 0), 0);  // answered while the opening was still held up

  write_file(driver.path().parent_path() / "release", "");
  EXPECT_EQ(opening.get(), error("Cua Driver closed the session"));
  EXPECT_TRUE(session_pids().empty());  // no driver was started for it
  // The next call opens the id afresh.
  EXPECT_EQ(app.tool("s", "list_apps"), ok(text_result("ok")));
  EXPECT_EQ(session_pids().size(), 1u);

  // Stopped during the handshake: the driver is killed at once.
  driver.scenario({{"status", kRunning}, {"mcp", script({{"initialize", {{"silent", true}}}})}});
  auto handshake = app.start("computer_call", {{"session", "t"}, {"tool", "list_apps"}, {"args", nullptr}});
  ASSERT_TRUE(wait_until([&] { return session_pids().size() == 2; }, kDeadline));
  EXPECT_EQ(app.call("computer_stop"), ok(nullptr));
  EXPECT_EQ(handshake.get(), error("Cua Driver closed the session"));
  EXPECT_TRUE(gone(session_pids().back()));
}

TEST_F(Sessions, IdleAndEndedSessionsAreReplacedWithinTheCall) {
  serving(script());
  Limits limits = test_limits();
  limits.session_idle = 500ms;
  ComputerApp app(limits);
  ASSERT_TRUE(app.tool("s", "list_apps").ok);
  const int first = session_pids().back();
  std::this_thread::sleep_for(limits.session_idle * 2);
  ASSERT_TRUE(app.tool("s", "list_apps").ok);
  const int second = session_pids().back();
  EXPECT_NE(second, first);
  EXPECT_TRUE(gone(first));

  // A driver that ended on its own is collected at once, and replaced at the next call.
  ComputerApp lasting;
  ASSERT_TRUE(lasting.tool("t", "list_apps").ok);
  const int third = session_pids().back();
  ::kill(third, SIGKILL);
  EXPECT_TRUE(gone(third));
  ASSERT_TRUE(lasting.tool("t", "list_apps").ok);
  EXPECT_NE(session_pids().back(), third);
}

TEST_F(Sessions, AFailedCallRemovesOnlyItsOwnSession) {
  serving(script({{"tools", {{"zoom", {{"hold_output", true}}}}}}));
  ComputerApp app;
  ASSERT_TRUE(app.tool("s", "list_apps").ok);
  // A call whose driver is ended while its output stays open: it waits on.
  auto failing = app.start("computer_call", {{"session", "s"}, {"tool", "zoom"}, {"args", nullptr}});
  const fs::path holders = home_ / ".local/bin/cua-driver.holders";
  ASSERT_TRUE(wait_until([&] { return !read_file(holders).empty(); }, kDeadline));
  EXPECT_EQ(app.call("computer_stop"), ok(nullptr));
  // Meanwhile a fresh session opens under the same id.
  EXPECT_TRUE(app.tool("s", "list_apps").ok);
  const int fresh = session_pids().back();
  // Now the old output ends and the waiting call fails.
  ::kill(std::stoi(read_file(holders)), SIGKILL);
  EXPECT_EQ(failing.get(), error("Cua Driver closed the session"));
  // The fresh session survived the old one's failure.
  EXPECT_TRUE(app.tool("s", "list_apps").ok);
  EXPECT_EQ(session_pids().back(), fresh);
  EXPECT_EQ(::kill(fresh, 0), 0);
}

// A session on `cat`, which runs until it is killed; the test holds its run time.
struct CatSession {
  CatSession() {
    host::SpawnOptions options;
    options.program = "/bin/cat";
    options.in = host::Stdio::Pipe;
    options.out = host::Stdio::Pipe;
    options.kill_on_drop = true;
    auto child = host::ChildProcess::spawn(options);
    if (!child) throw std::runtime_error(child.error().message);
    pid = (*child)->pid();
    asio::posix::stream_descriptor input(io, (*child)->stdin_pipe().release());
    session.emplace(std::move(*child), std::move(input), std::make_shared<PendingCalls>(io.get_executor()));
  }
  asio::io_context io;
  pid_t pid = -1;
  std::optional<Session> session;
};

// A driver whose state the system cannot tell counts as ended: here something else collected
// it first, so asking about it fails.
TEST(SessionLife, AFailedQueryCountsAsEnded) {
  CatSession cat;
  EXPECT_TRUE(cat.session->alive(1200s));
  ::kill(cat.pid, SIGKILL);
  ASSERT_EQ(::waitpid(cat.pid, nullptr, 0), cat.pid);
  EXPECT_FALSE(cat.session->alive(1200s));
}

TEST(SessionLife, IdleLimitBoundary) {
  CatSession cat;
  Session& session = *cat.session;
  const auto used = Session::Clock::now();
  session.touch(used);
  EXPECT_TRUE(session.alive(1200s, used + 1199s));
  EXPECT_TRUE(session.alive(1200s, used + 1199900ms));
  EXPECT_FALSE(session.alive(1200s, used + 1200s));
  session.kill();
  ASSERT_TRUE(wait_until([&] { return session.ended(); }, kDeadline));
  EXPECT_FALSE(session.alive(1200s, used));
  EXPECT_TRUE(gone(cat.pid));
}

}  // namespace
}  // namespace kiv::computer::test
