// Start-up: from the spawn of the program until the web client's /app page, served by the
// stand-in on loopback, reports that it has loaded. The program shows its boot page first,
// which probes /app and hands over to it; the baseline is a bare GTK 3 + WebKitGTK window
// loading /app directly. Both are measured alternately in the same run.
//
//   bench_startup [runs=9]
//
// The boot page waits a fixed 350 ms before its probe; the figure is printed as measured and
// without that delay.
#include "common.hpp"

using namespace kiv::bench;

namespace {

constexpr double kBootPageDelayMs = 350;
constexpr double kGoal = 1.15;

}  // namespace

int main(int argc, char** argv) {
  const int runs = arg_or(argc, argv, 1, 9);
  WebClientRig rig(KIV_LOOPBACK_PORT);
  const std::string program = KIV_BENCH_LOOPBACK_PROGRAM;
  const std::string bare = KIV_BENCH_BARE_WINDOW;

  // For our program, also the split at the boot page's probe of /app.
  std::vector<double> to_probe, probe_to_get, get_to_report, base_get_to_report;
  auto once = [&](bool ours) {
    auto launch = ours ? rig.launch_until_report(program, {}) : rig.launch_until_report(bare, {rig.app_url()});
    stop_tree(launch.pid);
    sleep_ms(300);
    if (ours && launch.probe_ms && launch.get_ms) {
      to_probe.push_back(*launch.probe_ms - kBootPageDelayMs);
      probe_to_get.push_back(*launch.get_ms - *launch.probe_ms);
      get_to_report.push_back(launch.report_ms - *launch.get_ms);
    }
    if (!ours && launch.get_ms) base_get_to_report.push_back(launch.report_ms - *launch.get_ms);
    return launch.report_ms;
  };

  // One launch of each first, so both find the files in the page cache and the web data
  // directories made.
  once(true);
  once(false);
  to_probe.clear();
  probe_to_get.clear();
  get_to_report.clear();
  base_get_to_report.clear();
  std::vector<double> kiv, base;
  for (int i = 0; i < runs; ++i) {
    // Alternate which goes first, so a drift in the machine's load hits both alike.
    alternate(i, [&] { kiv.push_back(once(true)); }, [&] { base.push_back(once(false)); });
  }
  std::vector<double> kiv_without_delay;
  for (double ms : kiv) kiv_without_delay.push_back(ms - kBootPageDelayMs);

  const double kiv_ms = median(kiv), base_ms = median(base), kiv_net_ms = median(kiv_without_delay);
  print_header("start-up: spawn until the loopback /app page has loaded and reported");
  std::printf("   %d runs each after one warm-up run, alternating; median [min .. max]\n", runs);
  std::printf("   %-52s %8s ms  [%s .. %s]\n", "kiv-desktop-loopback (boot page, hand-over to /app)", fixed(kiv_ms).c_str(),
              fixed(min_of(kiv)).c_str(), fixed(max_of(kiv)).c_str());
  std::printf("   %-52s %8s ms  [%s .. %s]\n", "  the same without the boot page's fixed 350 ms wait", fixed(kiv_net_ms).c_str(),
              fixed(min_of(kiv_without_delay)).c_str(), fixed(max_of(kiv_without_delay)).c_str());
  std::printf("   %-52s %8s ms  [%s .. %s]\n", "bare GTK 3 + WebKitGTK window loading /app", fixed(base_ms).c_str(),
              fixed(min_of(base)).c_str(), fixed(max_of(base)).c_str());
  std::printf("   %-52s %8s ms\n", "  split: spawn to the boot page's probe, less 350 ms", fixed(median(to_probe)).c_str());
  std::printf("   %-52s %8s ms\n", "         probe to the request of /app (hand-over)", fixed(median(probe_to_get)).c_str());
  std::printf("   %-52s %8s ms   (bare: %s ms)\n", "         request of /app to the report", fixed(median(get_to_report)).c_str(),
              fixed(median(base_get_to_report)).c_str());
  std::printf("   ratio as measured:          %s x bare\n", fixed(kiv_ms / base_ms, 3).c_str());
  std::printf("   ratio without the 350 ms:   %s x bare   goal <= %s x: %s\n", fixed(kiv_net_ms / base_ms, 3).c_str(),
              fixed(kGoal, 2).c_str(), verdict(kiv_net_ms <= kGoal * base_ms).c_str());
  std::printf("   (goal as measured, with the wait: %s)\n", verdict(kiv_ms <= kGoal * base_ms).c_str());
  return 0;
}
