// Second launch: while a first instance runs (handed over to the stand-in web client's /app),
// the time from the spawn of `kiv-desktop-loopback kiv://channel/abc` to its exit, against the
// spawn-to-exit time of `gdbus call` of a trivial method on the same session bus, measured
// alternately in the same run. A third, informative figure: the bare window program started
// without arguments, which loads GTK 3 and WebKitGTK and exits at once (the share of the
// second launch that is only the loading of those libraries).
//
//   bench_second_launch [runs=25]
#include "common.hpp"

using namespace kiv::bench;

namespace {

constexpr double kGoal = 2.0;

double time_to_exit(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& log,
                    int* status) {
  auto start = Clock::now();
  StartedProgram started(program, args, log);
  auto code = started.wait_exit(std::chrono::seconds(30));
  auto end = Clock::now();
  if (!code) {
    stop_tree(started);
    std::fprintf(stderr, "%s did not end within 30 s\n", program.c_str());
    std::exit(1);
  }
  *status = *code;
  return ms_between(start, end);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = arg_or(argc, argv, 1, 25);
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    std::fprintf(stderr, "no session bus: run this inside scripts/with-desktop.sh\n");
    return 1;
  }
  WebClientRig rig(KIV_LOOPBACK_PORT);
  const std::string program = KIV_BENCH_LOOPBACK_PROGRAM;
  const std::string gdbus = kiv::host::find_program("gdbus").value_or("/usr/bin/gdbus").string();
  const std::vector<std::string> gdbus_args = {"call",          "--session",
                                               "--dest",        "org.freedesktop.DBus",
                                               "--object-path", "/org/freedesktop/DBus",
                                               "--method",      "org.freedesktop.DBus.GetId"};

  // The first instance, idle on the web client's page.
  auto first_launch = rig.launch_until_report(program, {});
  const pid_t first = first_launch.pid;
  sleep_ms(1000);

  std::vector<double> kiv, base, loading;
  int failures = 0;
  auto ours = [&] {
    int status = 0;
    kiv.push_back(time_to_exit(program, {"kiv://channel/abc"}, rig.program_log(), &status));
    if (status != 0) ++failures;
  };
  auto theirs = [&] {
    int status = 0;
    base.push_back(time_to_exit(gdbus, gdbus_args, rig.program_log(), &status));
    if (status != 0) ++failures;
  };
  auto libraries_only = [&] {
    int status = 0;
    loading.push_back(time_to_exit(KIV_BENCH_BARE_WINDOW, {}, rig.program_log(), &status));
  };
  // A warm-up of each.
  ours();
  theirs();
  libraries_only();
  kiv.clear();
  base.clear();
  loading.clear();
  for (int i = 0; i < runs; ++i) {
    alternate(i, ours, theirs);
    libraries_only();
    sleep_ms(50);
  }
  const bool first_alive = alive(first);
  stop_tree(*first_launch.program);

  const double kiv_ms = median(kiv), base_ms = median(base);
  print_header("second launch: spawn to exit while a first instance runs");
  std::printf("   %d runs each after one warm-up run, alternating; median [min .. max]\n", runs);
  std::printf("   %-52s %7s ms  [%s .. %s]\n", "kiv-desktop-loopback kiv://channel/abc", fixed(kiv_ms, 2).c_str(),
              fixed(min_of(kiv), 2).c_str(), fixed(max_of(kiv), 2).c_str());
  std::printf("   %-52s %7s ms  [%s .. %s]\n", "gdbus call org.freedesktop.DBus.GetId", fixed(base_ms, 2).c_str(),
              fixed(min_of(base), 2).c_str(), fixed(max_of(base), 2).c_str());
  std::printf("   %-52s %7s ms  [%s .. %s]\n", "(a program that only loads GTK 3 + WebKitGTK, exits)",
              fixed(median(loading), 2).c_str(), fixed(min_of(loading), 2).c_str(), fixed(max_of(loading), 2).c_str());
  std::printf("   ratio: %s x gdbus call   goal <= %s x: %s\n", fixed(kiv_ms / base_ms, 2).c_str(),
              fixed(kGoal, 1).c_str(), verdict(kiv_ms <= kGoal * base_ms).c_str());
  if (failures || !first_alive) {
    std::printf("   WARNING: %d launches exited non-zero; first instance %s\n", failures,
                first_alive ? "still running" : "had ended");
  }
  return 0;
}
