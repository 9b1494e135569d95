// Idle resident memory: the program after its boot page has handed over to the stand-in web
// client's /app and it has sat idle for a few seconds, against a bare GTK 3 + WebKitGTK window
// that loaded the same page, launch by launch, alternating. VmRSS of the main process, the part
// of it in X11 shared-memory images, and the sum over it and the engine's helper processes (web
// content, network).
//
//   bench_idle_memory [runs=9] [idle_seconds=5]
#include "common.hpp"

#include <cmath>

using namespace kiv::bench;

namespace {

constexpr double kGoalMedianExtraMiB = 10;
constexpr double kGoalMaxExtraMiB = 15;

struct Sample {
  double main_mib = 0;
  double shm_mib = 0;
  double total_mib = 0;
  std::vector<std::string> processes;  // "name 123.4" per process
};

struct Series {
  std::vector<double> main, shm, total;
  Sample last;
  void add(Sample sample) {
    main.push_back(sample.main_mib);
    shm.push_back(sample.shm_mib);
    total.push_back(sample.total_mib);
    last = std::move(sample);
  }
};

Sample measure(WebClientRig& rig, const std::string& program, const std::vector<std::string>& args, int idle_seconds) {
  auto launch = rig.launch_until_report(program, args);
  const pid_t pid = launch.pid;
  sleep_ms(idle_seconds * 1000);
  Sample sample;
  long main_kib = rss_kib(pid);
  long total_kib = main_kib;
  sample.main_mib = main_kib / 1024.0;
  sample.shm_mib = sysv_shm_rss_kib(pid) / 1024.0;
  for (pid_t helper : descendants(pid)) {
    long kib = rss_kib(helper);
    total_kib += kib;
    sample.processes.push_back(process_name(helper) + " " + fixed(kib / 1024.0));
  }
  sample.total_mib = total_kib / 1024.0;
  stop_tree(*launch.program);
  sleep_ms(300);
  return sample;
}

std::string list(const Sample& sample) {
  std::string out;
  for (const auto& p : sample.processes) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  paint_as_the_program_would();
  const int runs = arg_or(argc, argv, 1, 9);
  const int idle_seconds = arg_or(argc, argv, 2, 5);
  load_at_start();
  WebClientRig rig(KIV_LOOPBACK_PORT);
  const std::string program = KIV_BENCH_LOOPBACK_PROGRAM;
  const std::string bare = KIV_BENCH_BARE_WINDOW;

  Series kiv, base;
  for (int i = 0; i < runs; ++i) {
    alternate(
        i, [&] { kiv.add(measure(rig, program, {}, idle_seconds)); },
        [&] { base.add(measure(rig, bare, {rig.app_url()}, idle_seconds)); });
  }

  const double kiv_median = median(kiv.main), base_median = median(base.main), kiv_max = max_of(kiv.main);
  print_header("idle resident memory after the hand-over to /app");
  std::printf("   %d launches each, alternating, %d s idle after the page reported; MiB, median [min .. max]\n", runs,
              idle_seconds);
  std::printf("   %-30s main %-22s X11 shared memory %-20s with helpers %s\n", "kiv-desktop-loopback",
              spread(kiv.main).c_str(), spread(kiv.shm).c_str(), spread(kiv.total).c_str());
  std::printf("   %-30s main %-22s X11 shared memory %-20s with helpers %s\n", "bare GTK 3 + WebKitGTK window",
              spread(base.main).c_str(), spread(base.shm).c_str(), spread(base.total).c_str());
  std::printf("   helpers of the last launch, MiB: kiv: %s\n", list(kiv.last).c_str());
  std::printf("                                    bare: %s\n", list(base.last).c_str());
  std::printf("   main process, median: bare + %s MiB   goal <= bare + %s MiB: %s\n",
              fixed(kiv_median - base_median).c_str(), fixed(kGoalMedianExtraMiB, 0).c_str(),
              verdict(kiv_median <= base_median + kGoalMedianExtraMiB).c_str());
  std::printf("   main process, maximum: bare + %s MiB   goal <= bare + %s MiB: %s\n",
              fixed(kiv_max - base_median).c_str(), fixed(kGoalMaxExtraMiB, 0).c_str(),
              verdict(kiv_max <= base_median + kGoalMaxExtraMiB).c_str());
  const double helpers_difference = median(kiv.total) - median(base.total);
  std::printf("   with helpers, median: bare %s %s MiB\n", helpers_difference < 0 ? "-" : "+",
              fixed(std::abs(helpers_difference)).c_str());
  return 0;
}
