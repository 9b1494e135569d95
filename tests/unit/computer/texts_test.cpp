// The bridge's pure parts: reading the driver's answers, the answer texts, the limits.
#include "computer/commands.hpp"
#include "computer/computer.hpp"
#include "computer/driver.hpp"
#include "computer/driver_lines.hpp"
#include "computer/pending_calls.hpp"
#include "host/runtime.hpp"

#include <gtest/gtest.h>

namespace kiv::computer {
namespace {

using namespace std::chrono_literals;
using host::Json;

TEST(Limits, ShippedValues) {
  const Limits limits;
  EXPECT_EQ(limits.query_run, 10s);
  EXPECT_EQ(limits.daemon_retries, 10);
  EXPECT_EQ(limits.daemon_retry_wait, 1s);
  EXPECT_EQ(limits.install_run, 600s);
  EXPECT_EQ(limits.autostart_run, 300s);
  EXPECT_EQ(limits.stop_run, 20s);
  EXPECT_EQ(limits.handshake, 20s);
  EXPECT_EQ(limits.tool_call_default, 60000ms);
  EXPECT_EQ(limits.tool_call_min, 1000ms);
  EXPECT_EQ(limits.tool_call_max, 115000ms);
  EXPECT_EQ(limits.session_idle, 1200s);
  EXPECT_EQ(limits.answer_line_max, 128u * 1024 * 1024);
  EXPECT_EQ(host::kMaxCarriedJsonDepth, 10000u);
}

TEST(StatusOutput, SocketLine) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Service is running\nsocket: /tmp/d.sock\n", "/tmp/d.sock"},
      {"Service is running\r\nsocket: /tmp/d.sock\r\n", "/tmp/d.sock"},
      {"is running\n   socket:   /a b   \n", "/a b"},
      {"is running\nsocket:", ""},
      {"is running\nsocket: first\nsocket: second", "first"},
      {"is running\nSocket: /x\n", std::nullopt},               // the prefix is exact
      {"socket: /x\n", std::nullopt},                           // not running
      {"Service is running\n", std::nullopt},                   // no socket line
      {"is running\n\xC2\xA0socket:\t/x\xE3\x80\x80\n", "/x"},  // Unicode blanks are trimmed
      {"stopped\nsocket: /x\nsomething is running", "/x"},      // the marker may stand anywhere
  };
  for (const auto& [output, socket] : cases) EXPECT_EQ(socket_from_status(output), socket) << output;
}

TEST(VersionOutput, TrimmedThenEveryPrefixRemoved) {
  const std::pair<std::string, std::string> cases[] = {
      {"cua-driver 0.31.0\n", "0.31.0"},
      {"cua-driver cua-driver 1.2", "1.2"},
      {"cua-driver  1.2", " 1.2"},              // trimmed before the removal, not after
      {"1.2 cua-driver \n", "1.2 cua-driver"},  // the trailing blank went with the trimming
      {"CUA-DRIVER 1.2", "CUA-DRIVER 1.2"},
      {"cua-driver\t1.2", "cua-driver\t1.2"},
      {"cua-driver 1.2\nwarning: old config\n", "1.2\nwarning: old config"},
      {"", ""},
  };
  for (const auto& [output, version] : cases) EXPECT_EQ(version_from_output(output), version) << output;
}

TEST(InstallOutput, LastTwelveLines) {
  std::string thirty;
  for (int i = 1; i <= 30; ++i) thirty += "line " + std::to_string(i) + "\n";
  std::string expected;
  for (int i = 19; i <= 30; ++i) expected += (i > 19 ? "\n" : "") + ("line " + std::to_string(i));
  EXPECT_EQ(last_lines(thirty), expected);

  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a\r\nb\r\n", "a\nb"},
      {"a\n\nb", "a\n\nb"},  // empty lines inside stay
      {"a\rb\n", "a\rb"},    // a CR not before a LF stays
      {"only", "only"},
      {"\n", ""},
  };
  for (const auto& [text, tail] : cases) EXPECT_EQ(last_lines(text), tail) << text;
}

// Only a tail of each stream of the install run is kept; the answer is the same as from the
// whole output as long as its lines are within the bound.
TEST(InstallOutput, TheKeptTailsGiveTheWholeOutputsLastLines) {
  auto numbered = [](const char* name, int count, const char* end = "\n") {
    std::string text;
    for (int i = 1; i <= count; ++i) text += std::string(name) + std::to_string(i) + (i < count ? "\n" : end);
    return text;
  };
  const std::string longest(kInstallCapture.line_bytes, 'x');
  const std::pair<std::string, std::string> cases[] = {
      {numbered("out", 30), numbered("err", 3)},
      {numbered("out", 30), numbered("err", 20)},
      {numbered("out", 30, ""), numbered("err", 3)},           // the last line of one goes on in the other
      {numbered("out", 30, "\r"), "\n" + numbered("err", 2)},  // CR LF across the two
      {numbered("out", 5), ""},
      {"", numbered("err", 40, "")},
      {numbered("out", 20) + longest + "\n" + longest, longest + "\n"},
      {"", ""},
  };
  for (const auto& [out, err] : cases) {
    host::CapturedStream kept_out(kInstallCapture), kept_err(kInstallCapture);
    kept_out.add(out);
    kept_err.add(err);
    EXPECT_EQ(last_lines(kept_out.text() + kept_err.text()), last_lines(out + err)) << out << "|" << err;
  }
}

TEST(ToolCalls, AllowListIsExact) {
  for (const char* tool : {"list_apps", "click", "check_permissions", "browser_dialog", "get_accessibility_tree"}) {
    EXPECT_TRUE(is_allowed_tool(tool)) << tool;
  }
  for (const char* tool : {"Click", " click", "click ", "", "shell", "list_apps\n"}) {
    EXPECT_FALSE(is_allowed_tool(tool)) << tool;
  }
}

TEST(ToolCalls, TimeLimitIsHeldToItsRange) {
  const Limits limits;
  const std::pair<std::optional<std::uint64_t>, std::chrono::milliseconds> cases[] = {
      // clang-format off
      {std::nullopt, 60000ms}, {0, 1000ms},         {1, 1000ms},         {1000, 1000ms},
      {1001, 1001ms},          {115000, 115000ms}, {115001, 115000ms}, {UINT64_MAX, 115000ms},
      // clang-format on
  };
  for (const auto& [given, limit] : cases) EXPECT_EQ(tool_call_limit(given, limits), limit);
}

TEST(ToolCalls, WhatAnAnswerGivesThePage) {
  struct Case {
    Json answer;
    bool ok;
    Json value;  // the result, or the failure text
  };
  const Case cases[] = {
      {{{"id", 2}, {"result", {{"content", Json::array()}}}}, true, {{"content", Json::array()}}},
      {{{"id", 2}, {"result", {{"isError", true}}}}, true, {{"isError", true}}},
      {{{"id", 2}}, true, nullptr},
      {{{"id", 2}, {"error", {{"code", -32602}, {"message", "Unknown tool"}}}}, false, "Unknown tool"},
      {{{"id", 2}, {"error", {{"message", ""}}}}, false, ""},
      {{{"id", 2}, {"error", {{"message", 5}}}}, false, "Cua Driver error"},
      {{{"id", 2}, {"error", nullptr}, {"result", 1}}, false, "Cua Driver error"},
      {{{"id", 2}, {"error", "text"}}, false, "Cua Driver error"},
  };
  for (const auto& c : cases) {
    const auto outcome = tool_call_outcome(c.answer);
    ASSERT_EQ(outcome.has_value(), c.ok) << c.answer;
    EXPECT_EQ(c.ok ? *outcome : Json(outcome.error().message), c.value) << c.answer;
  }
}

TEST(DriverLines, RequestsAreCompactWithSortedKeys) {
  EXPECT_EQ(request_line(7, "tools/call", Json{{"name", "type_text"}, {"arguments", {{"z", 1}, {"a", "é"}}}}),
            "{\"id\":7,\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":"
            "{\"arguments\":{\"a\":\"\xC3\xA9\",\"z\":1},\"name\":\"type_text\"}}\n");
  EXPECT_EQ(notification_line("notifications/initialized"),
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
}

TEST(DriverLines, OnlyUnsignedIntegerIdsAnswer) {
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {R"({"id":1,"result":{}})", 1},
      {R"({"id":18446744073709551615})", UINT64_MAX},
      {R"({"id":18446744073709551616})", std::nullopt},
      {R"({"id":1.0})", std::nullopt},
      {R"({"id":1e0})", std::nullopt},
      {R"({"id":-1})", std::nullopt},
      {R"({"id":-0})", std::nullopt},
      {R"({"id":"1"})", std::nullopt},
      {R"({"id":null})", std::nullopt},
      {R"({"result":{}})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& [line, id] : cases) EXPECT_EQ(answer_id(*host::parse_json(line)), id) << line;
}

TEST(DriverLines, AnswersReachTheirRequestAndNothingElseDoes) {
  asio::io_context io;
  const asio::any_io_executor executor = io.get_executor();
  PendingCalls pending(executor);
  auto first = std::make_shared<ReplySlot>();
  auto second = std::make_shared<ReplySlot>();
  pending.waiting.emplace(1, first);
  pending.waiting.emplace(2, second);

  // None of these is an answer to anybody; none ends the reading.
  for (std::string line :
       {std::string(""), std::string("not json"), std::string(R"({"id":1} trailing)"),
        std::string(R"({"jsonrpc":"2.0","method":"notifications/message"})"), std::string(R"({"id":1.0})"),
        std::string(R"({"id":3,"result":{}})"), std::string("\xEF\xBB\xBF{\"id\":1}")}) {
    EXPECT_TRUE(deliver_line(pending, line)) << line;
  }
  EXPECT_EQ(pending.waiting.size(), 2u);
  EXPECT_FALSE(first->answer);

  EXPECT_TRUE(deliver_line(pending, R"({"id":2,"result":"second","extra":[1]})"));
  EXPECT_EQ(pending.waiting.count(2), 0u);
  EXPECT_EQ(second->answer, (Json{{"id", 2}, {"result", "second"}, {"extra", {1}}}));

  // A line that is not UTF-8 ends the reading; the end closes every waiting request.
  EXPECT_FALSE(deliver_line(pending, "{\"id\":1,\"result\":\"\xFF\"}"));
  close_pending(pending);
  EXPECT_TRUE(pending.waiting.empty());
  EXPECT_TRUE(first->closed);
  EXPECT_FALSE(first->answer);
}

// `depth` levels in all: the answer object and the arrays nested in its result.
std::string nested_answer(const std::string& id, std::size_t depth) {
  return "{\"id\":" + id + ",\"result\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// An answer as deep as a result may reach the page is delivered whole; a deeper one fails its
// request at once instead of leaving it to wait out its limit.
TEST(DriverLines, DeepAnswers) {
  asio::io_context io;
  PendingCalls pending(io.get_executor());
  std::shared_ptr<ReplySlot> slots[4];
  for (std::uint64_t id = 1; id <= 3; ++id) {
    slots[id] = std::make_shared<ReplySlot>();
    pending.waiting.emplace(id, slots[id]);
  }
  const std::size_t bound = host::kMaxCarriedJsonDepth;
  EXPECT_TRUE(deliver_line(pending, nested_answer("1", bound)));
  ASSERT_TRUE(slots[1]->answer);
  EXPECT_EQ(host::dump_json(*slots[1]->answer), nested_answer("1", bound));

  EXPECT_TRUE(deliver_line(pending, nested_answer("2", bound + 1)));
  EXPECT_FALSE(slots[2]->answer);
  EXPECT_EQ(slots[2]->unreadable, kAnswerTooDeep);
  EXPECT_EQ(pending.waiting.count(2), 0u);

  // Too deep, and no id to be read, or one nobody waits for: nothing happens.
  EXPECT_TRUE(deliver_line(pending, nested_answer("\"3\"", bound + 1)));
  EXPECT_TRUE(deliver_line(pending, nested_answer("99", bound + 1)));
  EXPECT_FALSE(slots[3]->answer || slots[3]->unreadable);
  EXPECT_EQ(pending.waiting.count(3), 1u);
}

// What the scan reads of a line does not depend on how its bytes were cut into reads.
TEST(DriverLines, TheScanReadsTheTopLevelIdAndTheDepth) {
  struct Case {
    std::string line;
    std::optional<std::uint64_t> id;
    std::size_t depth;
  };
  const Case cases[] = {
      {R"({"id":1,"result":{}})", 1, 2},
      {R"({"result":[[[]]],"id":7})", 7, 4},
      {" \t{ \"id\" : 12 , \"x\":[1,{\"y\":\"]}\"}] }\r", 12, 3},
      {R"({"id":18446744073709551615})", UINT64_MAX, 1},
      {R"({"id":0})", 0, 1},
      {R"({"id":18446744073709551616})", std::nullopt, 1},
      {R"({"id":1.0})", std::nullopt, 1},
      {R"({"id":1e0})", std::nullopt, 1},
      {R"({"id":-1})", std::nullopt, 1},
      {R"({"id":01})", std::nullopt, 1},
      {R"({"id":"1"})", std::nullopt, 1},
      {R"({"id":null})", std::nullopt, 1},
      {R"({"id":[1]})", std::nullopt, 2},
      {R"({"id":1,"id":"x"})", std::nullopt, 1},  // the last key counts
      {R"({"id":"x","id":2})", 2, 1},
      {R"({"a":{"id":3}})", std::nullopt, 2},    // not at the top level
      {R"({"a":"id","b":4})", std::nullopt, 1},  // a value, not a key
      {R"({"a":"\"id\":5"})", std::nullopt, 1},  // inside a string
      {R"({"s":"a\\","id":5})", 5, 1},           // a backslash that ends a string
      {R"({"\u0069d":6})", 6, 1},                // an escaped key is the same key
      {R"({"\u0069\u0064\u0064":6})", std::nullopt, 1},
      {R"({"i\"d":7})", std::nullopt, 1},
      {R"({"idx":8})", std::nullopt, 1},
      {R"({"i":9})", std::nullopt, 1},
      {R"([{"id":1}])", std::nullopt, 2},  // not an object
      {R"({"id":1)", std::nullopt, 1},     // not ended
      {R"({"id":1} x)", std::nullopt, 1},  // something after it
      {R"({"id":1}])", std::nullopt, 1},
      {"{\"id\":3,\"d\":" + std::string(20000, '[') + std::string(20000, ']') + "}", 3, 20001},
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{5}, c.line.size() + 1}) {
      AnswerScan scan;
      for (std::size_t at = 0; at < c.line.size(); at += step) scan.feed(std::string_view(c.line).substr(at, step));
      EXPECT_EQ(scan.id(), c.id) << c.line.substr(0, 80) << ", reads of " << step;
      EXPECT_EQ(scan.depth(), c.depth) << c.line.substr(0, 80) << ", reads of " << step;
    }
  }
}

// Driver lines cut with a bound of 10 bytes, each kept or dropped line written down as an event:
// "line:<text>" or "dropped:<id or none>".
struct LineEvents {
  DriverLines lines{10};
  std::vector<std::string> events;

  auto kept() {
    return [this](std::string&& line) {
      events.push_back("line:" + line);
      return true;
    };
  }
  auto dropped() {
    return [this](std::optional<std::uint64_t> id) {
      events.push_back("dropped:" + (id ? std::to_string(*id) : std::string("none")));
    };
  }
  bool feed(std::string_view bytes) { return lines.feed(bytes, kept(), dropped()); }
  void finish() { lines.finish(kept(), dropped()); }
};

// Lines past the bound are not kept; of those, only the id is read, and the next line is read
// as usual.
TEST(DriverLines, LinesPastTheBoundAreDroppedAndTheirIdRead) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> events;  // "line:<text>" or "dropped:<id or none>"
  };
  const std::string big = R"({"id":4,"result":"0123456789"})";
  const Case cases[] = {
      {"within", {"0123456789\n", "abc\r\n"}, {"line:0123456789", "line:abc"}},
      {"past, id read", {big + "\n" + "next\n"}, {"dropped:4", "line:next"}},
      {"past across reads",
       {big.substr(0, 5), big.substr(5, 9), big.substr(14) + "\nnext"},
       {"dropped:4", "line:next"}},
      {"past, no id", {"01234567890\n"}, {"dropped:none"}},
      {"a carriage return counts", {"0123456789\r\n"}, {"dropped:none"}},
      {"the last line, past", {big}, {"dropped:4"}},
      {"the last line, within", {"tail"}, {"line:tail"}},
  };
  for (const auto& c : cases) {
    LineEvents lines;
    for (const auto& chunk : c.chunks) EXPECT_TRUE(lines.feed(chunk)) << c.name;
    lines.finish();
    EXPECT_EQ(lines.events, c.events) << c.name;
  }
}

// A line past the bound names its request as soon as its id has gone by, once, even when the line
// never ends: that request fails then instead of waiting out its limit.
TEST(DriverLines, ALineTooLongNamesItsRequestOnceItsIdHasGoneBy) {
  LineEvents lines;
  EXPECT_TRUE(lines.feed(R"({"id":7,"result":"0123456789)"));
  EXPECT_EQ(lines.events, std::vector<std::string>{"dropped:7"});
  EXPECT_TRUE(lines.feed(R"(0123456789","id":8})"));
  EXPECT_TRUE(lines.feed("\nnext\n"));
  EXPECT_EQ(lines.events, (std::vector<std::string>{"dropped:7", "line:next"}));
  // Nothing is named while the id is still to come, or where the line is no object.
  lines.events.clear();
  EXPECT_TRUE(lines.feed(R"({"result":"0123456789", "i)"));
  EXPECT_TRUE(lines.feed(R"(d":9)"));
  EXPECT_TRUE(lines.events.empty());
  EXPECT_TRUE(lines.feed("}\n"));
  EXPECT_TRUE(lines.feed(R"(["id",5,"0123456789"])"));
  lines.finish();
  EXPECT_EQ(lines.events, (std::vector<std::string>{"dropped:9", "dropped:none"}));
}

struct CountingWaiter : Waiter {
  explicit CountingWaiter(int& resumed) : resumed(resumed) {}
  void resume() override { ++resumed; }
  int& resumed;
};

// One timer serves every deadline of a session: a request past its deadline is taken out and
// resumed, the others stay and the timer waits for the earliest of them.
TEST(DriverLines, DeadlinesShareOneTimer) {
  asio::io_context io;
  auto pending = std::make_shared<PendingCalls>(io.get_executor());
  const auto now = std::chrono::steady_clock::now();
  int late_resumed = 0, early_resumed = 0, writing_resumed = 0;
  auto add = [&](std::uint64_t id, std::optional<std::chrono::steady_clock::time_point> deadline, int& resumed) {
    auto slot = std::make_shared<ReplySlot>();
    slot->deadline = deadline;
    slot->waiter = std::make_unique<CountingWaiter>(resumed);
    pending->waiting.emplace(id, slot);
  };
  add(1, now + 1h, late_resumed);
  add(2, std::nullopt, writing_resumed);  // still being written: no deadline yet
  {
    std::lock_guard lock(pending->mutex);
    watch_deadline(pending, now + 1h);
    watch_deadline(pending, now + 2h);  // later: the timer stays as it is
    EXPECT_EQ(pending->watchdog_at, now + 1h);
  }
  add(3, now, early_resumed);
  {
    std::lock_guard lock(pending->mutex);
    watch_deadline(pending, now);  // earlier: the timer is set again
  }
  while (early_resumed == 0) io.run_one();

  EXPECT_EQ(late_resumed, 0);
  EXPECT_EQ(writing_resumed, 0);
  EXPECT_EQ(pending->waiting.count(3), 0u);
  EXPECT_EQ(pending->waiting.size(), 2u);
  EXPECT_EQ(pending->watchdog_at, now + 1h);

  // At the end of the output every request is closed and the timer stops waiting.
  close_pending(*pending);
  EXPECT_EQ(late_resumed, 1);
  EXPECT_EQ(writing_resumed, 1);
  EXPECT_FALSE(pending->watchdog_at);
  io.run();  // returns: nothing waits any more
}

}  // namespace
}  // namespace kiv::computer
