// The cost of running a program to its end through the host: run("/bin/true") (pipes for both
// outputs, a pidfd, the time limit) against a bare posix_spawn + waitpid of the same program,
// measured in the same run on a worker of the run time, alternating.
#include "common.hpp"
#include "host/process.hpp"
#include "host/runtime.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <vector>

// posix_spawn takes the child's environment as an argument, so the bare run passes this one on and
// the child inherits ours.
extern char** environ;

namespace {

using namespace kiv::bench;
using namespace std::chrono_literals;

constexpr int kRuns = 1000;
constexpr int kWarmUp = 50;
constexpr double kGoal = 1.3;
const char* const kProgram = "/bin/true";

double micros(Clock::duration span) { return std::chrono::duration<double, std::micro>(span).count(); }

bool bare_run() {
  char* argv[] = {const_cast<char*>(kProgram), nullptr};
  pid_t pid;
  // posix_spawn returns an error number instead of setting errno, so any non-zero value means that
  // no child was started and there is nothing to wait for.
  if (::posix_spawn(&pid, kProgram, nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  // waitpid also reaps the child, so a thousand runs leave no zombies. A child ended by a signal
  // counts as failed, since WEXITSTATUS has meaning only after WIFEXITED.
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Samples {
  std::vector<double> ours, bare;
  bool failed = false;
};

kiv::host::Task<void> measure(Samples& samples) {
  auto ours = [&]() -> kiv::host::Task<void> {
    const auto start = Clock::now();
    const auto result = co_await kiv::host::run(kProgram, {}, 10s);
    samples.ours.push_back(micros(Clock::now() - start));
    // A failure only sets the flag and the rounds go on; main then prints no figures at all.
    if (!result.ok) samples.failed = true;
  };
  auto bare = [&] {
    const auto start = Clock::now();
    if (!bare_run()) samples.failed = true;
    samples.bare.push_back(micros(Clock::now() - start));
  };
  // 1050 rounds in all: 0 to 49 warm up, round 50 empties both lists before its own runs, and 1000
  // samples of each kind remain.
  for (int round = 0; round < kWarmUp + kRuns; ++round) {
    if (round == kWarmUp) {
      samples.ours.clear();
      samples.bare.clear();
    }
    // Even rounds start with the host run and odd ones with the bare run, so neither always gains
    // from what the other left in the caches.
    if (round % 2 == 0) {
      co_await ours();
      bare();
    } else {
      bare();
      co_await ours();
    }
  }
}

}  // namespace

int main() {
  kiv::host::Runtime runtime(4);
  Samples samples;
  std::promise<void> done;
  // The references are parameters, not captures: a coroutine keeps its parameters in its frame,
  // while captures would live in this temporary closure, which is gone once the statement ends.
  runtime.start([](Samples& samples, std::promise<void>& done) -> kiv::host::Task<void> {
    co_await measure(samples);
    done.set_value();
  }(samples, done));
  // Blocks until the last round is over. Only then may main read samples, which the worker fills
  // without a lock.
  done.get_future().get();
  if (samples.failed) {
    std::printf("a run of %s failed\n", kProgram);
    return 1;
  }
  const double ours = median(samples.ours), bare = median(samples.bare);
  print_header((std::string("running a program to its end: ") + kProgram).c_str());
  std::printf("   %d runs each after %d warm-up runs, alternating, on a worker of the run time\n", kRuns, kWarmUp);
  std::printf("   host run (pipes, pidfd, limit)     median %8.1f us   p90 %8.1f us\n", ours,
              quantile(samples.ours, 0.9));
  std::printf("   bare posix_spawn + waitpid         median %8.1f us   p90 %8.1f us\n", bare,
              quantile(samples.bare, 0.9));
  const double ratio = ours / bare;
  std::printf("   ratio: %.3f x bare   goal <= %.1f x: %s\n", ratio, kGoal, verdict(ratio <= kGoal).c_str());
  return 0;
}
