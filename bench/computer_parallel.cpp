// Calls on different driver sessions never wait for each other: 8 open sessions, each calling a
// tool that takes 50 ms 100 times in a row, all at once, against one session's 100 calls alone.
#include "computer_bench.hpp"

namespace {

using namespace kiv::bench;
using namespace kiv::bench::computer;

constexpr int kSessions = 8;
constexpr int kCalls = 100;
constexpr double kGoal = 1.25;

void hundred_calls(ComputerApp& app, const std::string& session) {
  for (int i = 0; i < kCalls; ++i) app.tool(session, "get_cursor_position", {{"sleepMs", 50}});
}

}  // namespace

int main() {
  DriverHome home;
  ComputerApp app;
  // Open every session first: only the calls are measured.
  for (int s = 0; s < kSessions; ++s) app.tool("s" + std::to_string(s), "get_screen_size", Json::object());

  const auto alone_start = Clock::now();
  hundred_calls(app, "s0");
  const double alone = ms_between(alone_start, Clock::now());

  const auto together_start = Clock::now();
  std::vector<std::thread> callers;
  for (int s = 0; s < kSessions; ++s) callers.emplace_back([&app, s] { hundred_calls(app, "s" + std::to_string(s)); });
  for (auto& caller : callers) caller.join();
  const double together = ms_between(together_start, Clock::now());

  print_header(("parallel sessions: " + std::to_string(kCalls) + " calls of a 50 ms tool per session on the SDK server")
                   .c_str());
  std::printf("   one session alone              %8.1f ms\n", alone);
  std::printf("   %d sessions at once             %8.1f ms\n", kSessions, together);
  const double ratio = together / alone;
  std::printf("   ratio: %.3f x one session   goal <= %.2f x: %s\n", ratio, kGoal, verdict(ratio <= kGoal).c_str());
  return 0;
}
