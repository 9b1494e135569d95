// What the program costs while its boot page waits for the user: nothing answers on the web
// client's port, so the page shows "Can't reach KIV." and Retry, and its cube goes on turning for
// as long as the user leaves it there. CPU of the program with its helpers, and of the X server
// meanwhile, over a window after the page has settled, launch by launch; with another build
// alternating when one is named.
//
//   bench_boot_page_wait [runs=3] [seconds=10]
//   KIV_BENCH_PROGRAM=<a build of kiv-desktop-loopback> measures that build instead of this one's
//   KIV_BENCH_BEFORE_PROGRAM=<another build of kiv-desktop-loopback> alternates with it
#include "common.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace kiv::bench;

namespace {

// The boot page gives up at once on a refused connection; give it and the engine time to settle.
constexpr int kSettleMs = 4000;

bool port_refuses(int port) {
  kiv::host::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
}

struct Series {
  std::string path;
  std::vector<double> program_percent = {}, x_percent = {};
};

}  // namespace

int main(int argc, char** argv) {
  paint_as_the_program_would();
  const int runs = arg_or(argc, argv, 1, 3);
  const int seconds = arg_or(argc, argv, 2, 10);
  load_at_start();
  if (!port_refuses(KIV_LOOPBACK_PORT)) {
    std::fprintf(stderr, "something answers on 127.0.0.1:%d; the boot page would hand over to it\n", KIV_LOOPBACK_PORT);
    return 1;
  }
  kiv::test::TempDir dir;
  kiv::test::use_private_home(dir.path() / "user");
  const auto x_server = session_x_server();

  const char* program = std::getenv("KIV_BENCH_PROGRAM");
  const char* before = std::getenv("KIV_BENCH_BEFORE_PROGRAM");
  std::vector<Series> programs{{program && *program ? program : KIV_BENCH_LOOPBACK_PROGRAM}};
  if (before && *before) programs.push_back({before});

  for (int i = 0; i < runs; ++i) {
    for (std::size_t j = 0; j < programs.size(); ++j) {
      Series& series = programs[(static_cast<std::size_t>(i) + j) % programs.size()];
      StartedProgram started(series.path, {}, dir.path() / "programs.log");
      sleep_ms(kSettleMs);
      const double tree_before = tree_thread_cpu_ms(started.pid());
      const double x_before = x_server ? cpu_ms(*x_server) : 0;
      sleep_ms(seconds * 1000);
      const double tree_ms = tree_thread_cpu_ms(started.pid()) - tree_before;
      const double x_ms = x_server ? cpu_ms(*x_server) - x_before : 0;
      stop_tree(started);
      series.program_percent.push_back(tree_ms / (seconds * 10.0));
      series.x_percent.push_back(x_ms / (seconds * 10.0));
    }
  }

  print_header("while the boot page waits: no web client, \"Can't reach KIV.\" shown, the cube turning");
  std::printf("   %d launches each, alternating; %d s measured after %d s; %% of one core, median [min .. max]\n", runs,
              seconds, kSettleMs / 1000);
  for (const auto& series : programs) {
    std::printf("   %s\n     program and its helpers %s   the X server meanwhile %s\n", series.path.c_str(),
                spread(series.program_percent, 0).c_str(), spread(series.x_percent, 0).c_str());
  }
  if (programs.size() == 2) {
    std::printf("   the first against the second: %s x (program and helpers)\n",
                fixed(median(programs[0].program_percent) / median(programs[1].program_percent), 2).c_str());
  }
  return 0;
}
