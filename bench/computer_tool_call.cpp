// The overhead of a tool call through the bridge: computer_call from a headless application to
// the SDK server, against the same tools/call line written to the same server by a bare client,
// measured in the same run, alternating.
//
// A page's call starts on the UI thread and its answer is handed back to the UI thread; the
// headline figure is timed there. The same call made from the benchmark's own thread, which
// waits for the answer wherever it comes, is printed beside it: it adds the hop onto the UI
// thread that a page's call does not make, and leaves out the hop back.
#include "computer_bench.hpp"

namespace {

using namespace kiv::bench;
using namespace kiv::bench::computer;

constexpr int kCalls = 2000;
constexpr int kWarmUp = 100;
constexpr double kGoal = 1.2;

}  // namespace

int main() {
  DriverHome home;
  ComputerApp app;
  BareClient bare;
  std::vector<double> ours, from_thread, theirs;
  std::uint64_t id = 2;
  const Json screen_size = {{"session", "bench"}, {"tool", "get_screen_size"}, {"args", Json::object()}};
  auto call_ours = [&] { ours.push_back(app.timed_call_on_ui_thread(screen_size)); };
  auto call_from_thread = [&] {
    const auto start = Clock::now();
    app.tool("bench", "get_screen_size", Json::object());
    from_thread.push_back(ms_between(start, Clock::now()));
  };
  auto call_bare = [&] {
    const auto start = Clock::now();
    bare.request(R"({"id":)" + std::to_string(id++) +
                 R"(,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"get_screen_size"}})");
    theirs.push_back(ms_between(start, Clock::now()));
  };
  // The same command refused by its allow-list before any session is looked at: what the
  // platform's dispatch (onto the UI thread, into a task, the answer back) costs on its own.
  std::vector<double> dispatch;
  auto call_refused = [&] {
    const auto start = Clock::now();
    if (app.call({{"session", "bench"}, {"tool", "not_a_tool"}, {"args", nullptr}}).first) {
      throw std::runtime_error("a tool outside the allow-list was let through");
    }
    dispatch.push_back(ms_between(start, Clock::now()));
  };
  for (int round = 0; round < kWarmUp + kCalls; ++round) {
    if (round == kWarmUp) {
      ours.clear();
      from_thread.clear();
      theirs.clear();
      dispatch.clear();
    }
    alternate(round, call_ours, call_bare);
    alternate(round, call_from_thread, call_refused);
  }
  print_header("tool call overhead: get_screen_size on the SDK server");
  std::printf("   %d calls each after %d warm-up calls, alternating\n", kCalls, kWarmUp);
  std::printf("   computer_call as a page makes it (UI thread) median %7.3f ms   p90 %7.3f ms\n", median(ours),
              quantile(ours, 0.9));
  std::printf("   the same line from a bare client       median %7.3f ms   p90 %7.3f ms\n", median(theirs),
              quantile(theirs, 0.9));
  const double ratio = median(ours) / median(theirs);
  std::printf("   ratio: %.3f x bare   goal <= %.1f x: %s\n", ratio, kGoal, verdict(ratio <= kGoal).c_str());
  std::printf("   computer_call from the benchmark's thread median %7.3f ms   p90 %7.3f ms   ratio %.3f x bare\n",
              median(from_thread), quantile(from_thread, 0.9), median(from_thread) / median(theirs));
  std::printf("   split: the dispatch alone (a refused tool, from the benchmark's thread)   median %7.3f ms\n",
              median(dispatch));
  std::printf("          ratio less the dispatch: %.3f x bare\n",
              (median(from_thread) - median(dispatch)) / median(theirs));
  return 0;
}
