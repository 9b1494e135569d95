// Start-up: from the spawn of the program until the web client's /app page, served by the
// stand-in on loopback, reports that it has loaded. The program shows its boot page first,
// which probes /app and hands over to it; the baseline is a bare GTK 3 + WebKitGTK window
// loading /app directly. Both are measured alternately in the same run, launch by launch.
//
//   bench_startup [runs=12]
//   KIV_BENCH_PROGRAM=<a build of kiv-desktop-loopback> measures that build instead of this one's
//   KIV_BENCH_BEFORE_PROGRAM=<another build of kiv-desktop-loopback> bench_startup
//       also launches that build in the same rotation and prints its figures beside ours, so a
//       change can be measured against the build before it in one run
//
// Three figures per launch: the wall time a user waits (the boot page's fixed 350 ms wait
// included: the headline), the same less that wait, and the CPU time all processes of the program
// (its engine helpers included) used until the report, without and with the private X server's
// share.
#include "common.hpp"

using namespace kiv::bench;

namespace {

constexpr double kBootPageDelayMs = 350;
constexpr double kWallGoal = 1.05;  // without the wait
constexpr double kCpuGoal = 1.2;

struct Series {
  std::vector<double> wall, cpu, x_server;
  std::vector<double> drawn_wall, drawn_cpu;                  // until /app's first frame was drawn
  std::map<std::string, std::vector<double>> cpu_by_process;  // "main", the engine's helpers by name
};

// "main 320.0 [..], WebKitWebProces 900.0 [..], ..." of one program's launches.
std::string process_split(const Series& series) {
  std::string line;
  for (const auto& [name, values] : series.cpu_by_process) {
    line += (line.empty() ? "" : ", ") + name + " " + spread(values);
  }
  return line;
}

// One build of the program: its launches and the split of each at the boot page's probe and at
// the request of /app.
struct ProgramSeries {
  std::string path;
  Series series = {};
  std::vector<double> to_probe = {}, probe_to_get = {}, get_to_report = {};
};

// The three figures of one build of the program against the bare window.
void print_program(const char* name, const ProgramSeries& program, const std::vector<double>& base_get_to_report) {
  std::vector<double> without_wait;
  for (double ms : program.series.wall) without_wait.push_back(ms - kBootPageDelayMs);
  std::printf("   %-54s %s\n", name, spread(program.series.wall).c_str());
  std::printf("   %-54s %s\n", "  the same less the boot page's fixed 350 ms wait", spread(without_wait).c_str());
  std::printf("   %-54s %s\n", "  split: spawn to the boot page's probe, less 350 ms",
              spread(program.to_probe).c_str());
  std::printf("   %-54s %s\n", "         probe to the request of /app (hand-over)",
              spread(program.probe_to_get).c_str());
  std::printf("   %-54s %s   (bare: %s)\n", "         request of /app to the report",
              spread(program.get_to_report).c_str(), spread(base_get_to_report).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  paint_as_the_program_would();
  const int runs = arg_or(argc, argv, 1, 12);
  load_at_start();
  WebClientRig rig(KIV_LOOPBACK_PORT);
  const char* before_program = std::getenv("KIV_BENCH_BEFORE_PROGRAM");
  const std::string bare = KIV_BENCH_BARE_WINDOW;
  const auto x_server = session_x_server();

  // Ours, then the build before it when one is named.
  const char* program = std::getenv("KIV_BENCH_PROGRAM");
  std::vector<ProgramSeries> programs{{program && *program ? program : KIV_BENCH_LOOPBACK_PROGRAM}};
  if (before_program && *before_program) programs.push_back({before_program});
  Series base;
  std::vector<double> base_get_to_report;
  // `program` is null for the bare window.
  auto once = [&](ProgramSeries* program) {
    const double x_before = x_server ? cpu_ms(*x_server) : 0;
    auto launch = program ? rig.launch_until_report(program->path, {}) : rig.launch_until_report(bare, {rig.app_url()});
    const auto by_process = tree_cpu_ms_by_process(launch.pid);
    double cpu = 0;
    for (const auto& [name, ms] : by_process) cpu += ms;
    const double x_cpu = x_server ? cpu_ms(*x_server) - x_before : 0;
    const auto drawn_ms = rig.wait_drawn_ms(launch, std::chrono::seconds(30));
    const double drawn_cpu = tree_cpu_ms(launch.pid);
    stop_tree(*launch.program);
    sleep_ms(300);
    Series& series = program ? program->series : base;
    series.wall.push_back(launch.report_ms);
    series.cpu.push_back(cpu);
    series.x_server.push_back(x_cpu);
    for (const auto& [name, ms] : by_process) series.cpu_by_process[name].push_back(ms);
    if (drawn_ms) {
      series.drawn_wall.push_back(*drawn_ms);
      series.drawn_cpu.push_back(drawn_cpu);
    }
    if (program && launch.probe_ms && launch.get_ms) {
      program->to_probe.push_back(*launch.probe_ms - kBootPageDelayMs);
      program->probe_to_get.push_back(*launch.get_ms - *launch.probe_ms);
      program->get_to_report.push_back(launch.report_ms - *launch.get_ms);
    }
    if (!program && launch.get_ms) base_get_to_report.push_back(launch.report_ms - *launch.get_ms);
  };

  // One launch of each first, so all find the files in the page cache and the web data
  // directories made; then forget them.
  for (auto& program : programs) once(&program);
  once(nullptr);
  for (auto& program : programs) program = ProgramSeries{program.path};
  base = Series{};
  base_get_to_report.clear();
  // Each round starts with the next one, so a drift in the machine's load hits all alike.
  std::vector<ProgramSeries*> order;
  for (auto& program : programs) order.push_back(&program);
  order.push_back(nullptr);
  for (int i = 0; i < runs; ++i) {
    for (std::size_t j = 0; j < order.size(); ++j) once(order[(static_cast<std::size_t>(i) + j) % order.size()]);
  }
  const Series& kiv = programs[0].series;
  std::vector<double> kiv_without_wait;
  for (double ms : kiv.wall) kiv_without_wait.push_back(ms - kBootPageDelayMs);

  const double wall = median(kiv.wall), net = median(kiv_without_wait), base_wall = median(base.wall);
  const double cpu = median(kiv.cpu), base_cpu = median(base.cpu);
  print_header("start-up: spawn until the loopback /app page has loaded and reported");
  std::printf("   %d launches each after one warm-up launch, alternating; median [min .. max]\n", runs);
  std::printf("   wall time, ms\n");
  if (program && *program) std::printf("   the program measured: %s\n", programs[0].path.c_str());
  print_program("kiv-desktop-loopback (boot page, hand-over to /app)", programs[0], base_get_to_report);
  std::printf("   %-54s %s\n", "bare GTK 3 + WebKitGTK window loading /app", spread(base.wall).c_str());
  std::printf("   CPU time until the report, ms\n");
  std::printf("   %-54s %s\n", "kiv-desktop-loopback and its helper processes", spread(kiv.cpu).c_str());
  std::printf("   %-54s %s\n", "bare window and its helper processes", spread(base.cpu).c_str());
  std::printf("   by process: kiv:  %s\n", process_split(kiv).c_str());
  std::printf("               bare: %s\n", process_split(base).c_str());
  if (x_server) {
    std::printf("   %-54s %s   (bare: %s)\n", "(the X server meanwhile)", spread(kiv.x_server).c_str(),
                spread(base.x_server).c_str());
  }
  // The bare window's report comes before its first frame: the engine paints its first page
  // (hundreds of ms of CPU) only after the page's load event, while the boot page has been
  // painted by the time ours reports. Until /app's first frame, both have painted a page.
  std::printf("   until /app's first frame was drawn (the second animation frame after its load)\n");
  std::printf("   %-54s %s ms, CPU %s ms\n", "kiv-desktop-loopback", spread(kiv.drawn_wall).c_str(),
              spread(kiv.drawn_cpu).c_str());
  std::printf("   %-54s %s ms, CPU %s ms\n", "bare window", spread(base.drawn_wall).c_str(),
              spread(base.drawn_cpu).c_str());
  std::printf("   wall, as a user waits (the headline): %s x bare\n", fixed(wall / base_wall, 3).c_str());
  std::printf("   wall, less the 350 ms wait: %s x bare   goal <= %s x: %s\n", fixed(net / base_wall, 3).c_str(),
              fixed(kWallGoal, 2).c_str(), verdict(net <= kWallGoal * base_wall).c_str());
  std::printf("   CPU, all processes:         %s x bare   goal <= %s x: %s\n", fixed(cpu / base_cpu, 3).c_str(),
              fixed(kCpuGoal, 2).c_str(), verdict(cpu <= kCpuGoal * base_cpu).c_str());
  if (x_server) {
    // The X server composes what the processes draw; the boot page's cube makes it work too.
    std::vector<double> kiv_with_x, base_with_x;
    for (std::size_t i = 0; i < kiv.cpu.size(); ++i) kiv_with_x.push_back(kiv.cpu[i] + kiv.x_server[i]);
    for (std::size_t i = 0; i < base.cpu.size(); ++i) base_with_x.push_back(base.cpu[i] + base.x_server[i]);
    std::printf("   CPU, with the X server's:   %s x bare   (%s ms against %s ms)\n",
                fixed(median(kiv_with_x) / median(base_with_x), 3).c_str(), spread(kiv_with_x).c_str(),
                spread(base_with_x).c_str());
  }
  std::printf("   until the first frame: wall less the wait %s x bare, CPU %s x bare\n",
              fixed((median(kiv.drawn_wall) - kBootPageDelayMs) / median(base.drawn_wall), 3).c_str(),
              fixed(median(kiv.drawn_cpu) / median(base.drawn_cpu), 3).c_str());
  if (programs.size() > 1) {
    const ProgramSeries& before = programs[1];
    std::vector<double> before_without_wait;
    for (double ms : before.series.wall) before_without_wait.push_back(ms - kBootPageDelayMs);
    std::printf("   the build before, in the same rotation: %s\n", before.path.c_str());
    print_program("wall time, ms", before, base_get_to_report);
    std::printf("   %-54s %s\n", "CPU time until the report, ms", spread(before.series.cpu).c_str());
    std::printf("   by process: %s\n", process_split(before.series).c_str());
    if (x_server) std::printf("   %-54s %s\n", "(the X server meanwhile)", spread(before.series.x_server).c_str());
    std::printf("   wall less the wait %s x bare, CPU %s x bare; ours against it: wall less the wait %s x, CPU %s x\n",
                fixed(median(before_without_wait) / base_wall, 3).c_str(),
                fixed(median(before.series.cpu) / base_cpu, 3).c_str(),
                fixed(net / median(before_without_wait), 3).c_str(), fixed(cpu / median(before.series.cpu), 3).c_str());
  }
  return 0;
}
