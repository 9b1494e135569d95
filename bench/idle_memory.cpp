// Idle resident memory: the program after its boot page has handed over to the stand-in web
// client's /app and it has sat idle for a few seconds, against a bare GTK 3 + WebKitGTK window
// that loaded the same page. VmRSS of the main process, and the sum over it and the engine's
// helper processes (web content, network).
//
//   bench_idle_memory [runs=3] [idle_seconds=5]
#include "common.hpp"

using namespace kiv::bench;

namespace {

constexpr double kGoalExtraMiB = 15;

struct Sample {
  double main_mib = 0;
  double total_mib = 0;
  std::vector<std::string> processes;  // "name 123.4" per process
};

Sample measure(WebClientRig& rig, const std::string& program, const std::vector<std::string>& args, int idle_seconds) {
  const pid_t pid = rig.launch_until_report(program, args).pid;
  sleep_ms(idle_seconds * 1000);
  Sample sample;
  long main_kib = rss_kib(pid);
  long total_kib = main_kib;
  sample.main_mib = main_kib / 1024.0;
  for (pid_t helper : descendants(pid)) {
    long kib = rss_kib(helper);
    total_kib += kib;
    sample.processes.push_back(process_name(helper) + " " + fixed(kib / 1024.0));
  }
  sample.total_mib = total_kib / 1024.0;
  stop_tree(pid);
  sleep_ms(300);
  return sample;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = arg_or(argc, argv, 1, 3);
  const int idle_seconds = arg_or(argc, argv, 2, 5);
  WebClientRig rig(KIV_LOOPBACK_PORT);
  const std::string program = KIV_BENCH_LOOPBACK_PROGRAM;
  const std::string bare = KIV_BENCH_BARE_WINDOW;

  std::vector<double> kiv_main, kiv_total, base_main, base_total;
  Sample kiv_last, base_last;
  for (int i = 0; i < runs; ++i) {
    auto ours = [&] {
      kiv_last = measure(rig, program, {}, idle_seconds);
      kiv_main.push_back(kiv_last.main_mib);
      kiv_total.push_back(kiv_last.total_mib);
    };
    auto theirs = [&] {
      base_last = measure(rig, bare, {rig.app_url()}, idle_seconds);
      base_main.push_back(base_last.main_mib);
      base_total.push_back(base_last.total_mib);
    };
    alternate(i, ours, theirs);
  }

  auto list = [](const Sample& sample) {
    std::string out;
    for (const auto& p : sample.processes) out += (out.empty() ? "" : ", ") + p;
    return out;
  };
  const double kiv_ms = median(kiv_main), base_ms = median(base_main);
  print_header("idle resident memory after the hand-over to /app");
  std::printf("   %d runs each, %d s idle after the page reported; median VmRSS in MiB [min .. max]\n", runs, idle_seconds);
  std::printf("   %-40s main %7s [%s .. %s]   with helpers %7s\n", "kiv-desktop-loopback", fixed(kiv_ms).c_str(),
              fixed(min_of(kiv_main)).c_str(), fixed(max_of(kiv_main)).c_str(), fixed(median(kiv_total)).c_str());
  std::printf("   %-40s main %7s [%s .. %s]   with helpers %7s\n", "bare GTK 3 + WebKitGTK window", fixed(base_ms).c_str(),
              fixed(min_of(base_main)).c_str(), fixed(max_of(base_main)).c_str(), fixed(median(base_total)).c_str());
  std::printf("   helpers of the last run, MiB: kiv: %s\n", list(kiv_last).c_str());
  std::printf("                                 bare: %s\n", list(base_last).c_str());
  std::printf("   main process: bare + %s MiB   goal <= bare + %s MiB: %s\n", fixed(kiv_ms - base_ms).c_str(),
              fixed(kGoalExtraMiB, 0).c_str(), verdict(kiv_ms <= base_ms + kGoalExtraMiB).c_str());
  std::printf("   with helpers: bare + %s MiB\n", fixed(median(kiv_total) - median(base_total)).c_str());
  return 0;
}
