// The installer run with a flood of output: an installer that prints a million coloured lines,
// fetched from the HTTPS stand-in and run through kiv-server-setup, against the same fetch and
// script with its output piped to `cat > /dev/null`. Also the program's memory while it runs.
#include "common.hpp"

#include "server_setup/installer.hpp"
#include "server_setup/server_setup.hpp"
#include "support/https_standin.hpp"

#include "host/app.hpp"
#include "host/private_directory.hpp"

#include <future>

namespace kiv::bench {
namespace {

// Resident memory of this process, in KiB: now, and at its highest since the last reset.
long own_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // `field` includes its colon, and the number follows after blanks that atol skips. A missing
    // field gives 0.
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return 0;
}
// On Linux this sets the peak resident size (VmHWM) back to the current one, so a later reading
// covers only what happened since.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The doubled backslashes leave the escapes for awk to interpret. With 1000 lines, the seventh
// reads "[7/1000] unpacking part 7 of the server component", its counter in green. The closing
// echo must stay identical to kLastLine, which is how a run recognises the end of the output.
std::string installer_script(long lines) {
  const std::string n = std::to_string(lines);
  return "awk 'BEGIN { for (i = 1; i <= " + n + "; i++) printf \"\\033[32m[%d/" + n +
         "]\\033[0m unpacking part %d of the server component\\n\", i, i }'\n"
         "echo 'pair this machine: https://kiv.example/link?code=ABCD-1234'\n";
}

// How many bytes the script prints.
double output_megabytes(long lines) {
  const auto digits = [](long value) { return static_cast<double>(std::to_string(value).size()); };
  const double fixed_part = std::strlen("\033[32m[/]\033[0m unpacking part  of the server component\n");
  double total = 0;
  for (long i = 1; i <= lines; ++i) total += fixed_part + 2 * digits(i) + digits(lines);
  return total / 1e6;
}

constexpr const char* kLastLine = "pair this machine: https://kiv.example/link?code=ABCD-1234";

// Keeps one headless application for all runs, so its start-up cost stays out of the timings.
class SetupBench {
 public:
  explicit SetupBench(std::string base) {
    host::HostContext context;
    context.web_client_base = std::move(base);
    auto built = host::AppBuilder().plugin(server_setup::plugin()).build_headless(std::move(context));
    if (!built) {
      std::fprintf(stderr, "headless app: %s\n", built.error().message.c_str());
      std::exit(1);
    }
    app_ = std::move(*built);
    app_->handle().state().manage<server_setup::SetupState>();
  }

  // Times count from just before setup_start is invoked: `collected_ms` to the sight of the last
  // line, `done_ms` to the plugin reporting the end. `ok` needs the plugin's success and the last
  // line both.
  struct Run {
    double collected_ms = 0, done_ms = 0;
    long rss_before_kib = 0, peak_kib = 0;
    bool ok = false;
  };

  // Starts the installer through the plugin's command, then polls the plugin's progress record
  // until it says done. It returns only after that, or when the start is refused, in which case
  // `ok` stays false and the times stay zero.
  Run run() {
    auto& inner = *app_->handle().state<server_setup::SetupState>().inner;
    Run result;
    // Read before the run, as the base from which the caller computes the growth up to the peak.
    result.rss_before_kib = own_kib("VmRSS:");
    reset_peak();
    const auto started = Clock::now();
    auto answered = std::make_shared<std::promise<bool>>();
    app_->invoke("plugin:kiv-server-setup|setup_start", host::Json::object(), "main",
                 host::CallOrigin::local(host::kPageOrigin),
                 [answered](bool ok, std::string) { answered->set_value(ok); });
    if (!answered->get_future().get()) return result;
    bool collected = false;
    for (;;) {
      {
        std::lock_guard lock(inner.progress_lock);
        const auto& progress = inner.progress;
        // Checked ahead of `done` in the same pass, so a last line and an end that show up
        // together still count as collected. The flag keeps the first time seen.
        if (!collected && !progress.lines.empty() && progress.lines.back() == kLastLine) {
          collected = true;
          result.collected_ms = ms_between(started, Clock::now());
        }
        if (progress.done) {
          result.done_ms = ms_between(started, Clock::now());
          result.ok = progress.ok && collected;
          break;
        }
      }
      // Sleeps outside the lock, so the plugin can go on writing progress. The pause also limits
      // the precision of both times to about a millisecond.
      sleep_ms(1);
    }
    result.peak_kib = own_kib("VmHWM:");
    return result;
  }

 private:
  std::unique_ptr<host::App> app_;
};

// The same command line, its two outputs together into `cat > /dev/null`.
double baseline_ms(const std::string& base) {
  // The directory lives until this function returns, so the script file has a place for the whole
  // run.
  auto dir = host::PrivateDirectory::make("kiv-bench-");
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().message.c_str());
    std::exit(1);
  }
  const auto command = server_setup::installer_command(base, dir->path() / "install.sh");
  const auto started = Clock::now();
  // The parentheses group the whole command text, so the redirection and the pipe apply to
  // everything in it, not just to its last command.
  StartedProgram shell("/bin/sh",
                       {"-c", "export KIV_AUTO=1 NO_COLOR=1; (" + command.args[1] + ") 2>&1 | cat > /dev/null"});
  const auto status = shell.wait_exit(std::chrono::minutes(10));
  const double ms = ms_between(started, Clock::now());
  if (status != 0) {
    std::fprintf(stderr, "baseline run failed\n");
    std::exit(1);
  }
  return ms;
}

}  // namespace
}  // namespace kiv::bench

int main(int argc, char** argv) {
  using namespace kiv::bench;
  const long lines = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  kiv::test::TempDir dir;
  kiv::test::HttpsStandin web(dir.path() / "web");
  kiv::test::ScopedVariable ca_bundle("CURL_CA_BUNDLE", web.certificate().string());
  SetupBench bench(web.base());

  // A short run first, so what every run needs (threads, buffers, the record) is in place.
  kiv::test::write_file(web.root() / "install.sh", installer_script(1000));
  bench.run();
  // Replaces the short script under the same name, so every measured run fetches the full one.
  kiv::test::write_file(web.root() / "install.sh", installer_script(lines));

  std::vector<double> baseline, collected, done, growth;
  for (int round = 0; round < rounds; ++round) {
    alternate(
        round,
        [&] {
          const auto run = bench.run();
          if (!run.ok) {
            std::fprintf(stderr, "the installer run failed\n");
            std::exit(1);
          }
          collected.push_back(run.collected_ms);
          done.push_back(run.done_ms);
          // KiB to MiB: 51200 before and a peak of 53248 give 2.
          growth.push_back(static_cast<double>(run.peak_kib - run.rss_before_kib) / 1024.0);
        },
        [&] { baseline.push_back(baseline_ms(web.base())); });
  }

  print_header("installer output: an installer printing a flood of coloured lines");
  std::printf("   %ld lines (%.1f MB of output), median of %d rounds, alternating\n", lines, output_megabytes(lines),
              rounds);
  // Medians keep a single slow round from deciding the ratio.
  const double ratio = median(collected) / median(baseline);
  std::printf("   baseline, the same fetch and script into cat > /dev/null: %s ms (%s to %s)\n",
              fixed(median(baseline)).c_str(), fixed(min_of(baseline)).c_str(), fixed(max_of(baseline)).c_str());
  std::printf(
      "   kiv-server-setup, start to the last line collected:       %s ms (%s to %s)  %s x  goal <= 1.5 x: %s\n",
      fixed(median(collected)).c_str(), fixed(min_of(collected)).c_str(), fixed(max_of(collected)).c_str(),
      fixed(ratio, 2).c_str(), verdict(ratio <= 1.5).c_str());
  std::printf(
      "   kiv-server-setup, start to reported done:                 %s ms (the waiter's 500 ms checks and 300 ms "
      "pause)\n",
      fixed(median(done)).c_str());
  // Growth is in MiB but the goal is in MB, hence the factor 1.048576: 4.8 MiB is 5.03 MB and
  // misses it. The verdict takes the worst round, not the median.
  std::printf("   memory growth during a run (peak RSS - RSS before):       %s MiB (max %s)  goal <= 5 MB: %s\n",
              fixed(median(growth), 2).c_str(), fixed(max_of(growth), 2).c_str(),
              verdict(max_of(growth) * 1.048576 <= 5.0).c_str());
  return 0;
}
