// Shared pieces of the desktop benchmarks: statistics, starting and stopping whole program
// trees, resident memory from /proc, and the stand-in web client whose request log tells when
// a page has loaded.
#pragma once

#include "host/desktop/painting.hpp"
#include "host/process.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace kiv::bench {

using Clock = std::chrono::steady_clock;

inline double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

inline void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// ---- Statistics -------------------------------------------------------------------------------

// The q-quantile (0..1) by the nearest-rank rule; `values` need not be sorted.
inline double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t rank = static_cast<std::size_t>(q * static_cast<double>(values.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, values.size());
  return values[rank - 1];
}

inline double median(const std::vector<double>& values) {
  if (values.empty()) return 0;
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  std::size_t n = sorted.size();
  return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

inline double min_of(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
inline double max_of(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

inline std::string fixed(double value, int decimals = 1) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// Runs the two measurements of round `round` in alternating order, so neither always goes first.
template <class A, class B>
void alternate(int round, A&& ours, B&& theirs) {
  if (round % 2 == 0) {
    ours();
    theirs();
  } else {
    theirs();
    ours();
  }
}

// "median [min .. max]" of a series, the form every benchmark prints its figures in.
inline std::string spread(const std::vector<double>& values, int decimals = 1) {
  return fixed(median(values), decimals) + " [" + fixed(min_of(values), decimals) + " .. " +
         fixed(max_of(values), decimals) + "]";
}

inline std::string verdict(bool met) { return met ? "met" : "missed"; }

// The first three fields of /proc/loadavg: a busy machine shows in the figures.
inline std::string load_average() {
  std::string load;
  std::ifstream in("/proc/loadavg");
  for (int i = 0; i < 3 && in; ++i) {
    std::string field;
    in >> field;
    load += (i ? " " : "") + field;
  }
  return load;
}

// The load average when the benchmark began; print_header shows it beside the one at its end.
inline const std::string& load_at_start() {
  static const std::string load = load_average();
  return load;
}

// Every web view a benchmark makes or starts, its baselines' included, paints as the program
// would on this machine: without a GPU the program asks the engine for its CPU painter, and a
// baseline left on the engine's default painter would compare painters, not programs. Called
// first thing in main, before any thread or child exists (it sets the variable they inherit).
inline void paint_as_the_program_would() { host::prefer_cpu_painting_without_gpu(); }

// Which painter the web views of this run use, for the header.
inline std::string painter_in_use() {
  const char* cpu = std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
  if (!cpu) return "the engine's default painter";
  return std::string("WEBKIT_SKIA_ENABLE_CPU_RENDERING=") + cpu + " for the program and every baseline";
}

inline void print_header(const char* title) {
  char date[64];
  std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", std::localtime(&now));
  std::printf("== %s\n   %s, %u cores, load average %s at the start, %s at the end\n   painting: %s\n", title, date,
              std::thread::hardware_concurrency(), load_at_start().c_str(), load_average().c_str(),
              painter_in_use().c_str());
}

// ---- Processes --------------------------------------------------------------------------------

// A program the benchmark started with the host's process module, with our environment and
// standard input from the null device. Its output (both streams) is appended to a file when
// one is given, else dropped.
class StartedProgram {
 public:
  StartedProgram(const std::string& program, const std::vector<std::string>& args,
                 const std::optional<std::filesystem::path>& output = std::nullopt) {
    host::SpawnOptions options;
    options.program = program;
    options.args = args;
    options.out = options.err = output ? host::Stdio::Pipe : host::Stdio::Null;
    auto started = host::ChildProcess::spawn(options);
    if (!started) {
      std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), started.error().message.c_str());
      std::exit(1);
    }
    process_ = std::move(*started);
    if (output) {
      host::Fd log(::open(output->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
      pump_ = std::jthread(copy_output, std::move(process_->stdout_pipe()), std::move(process_->stderr_pipe()),
                           std::move(log));
    }
  }
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;

  pid_t pid() const { return process_->pid(); }

  // Waits for the program to end: its exit status (128 + signal), or nothing on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    if (auto status = process_->try_wait()) return status;
    pollfd fd{process_->pidfd(), POLLIN, 0};
    if (fd.fd < 0 || ::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    return process_->try_wait();
  }

 private:
  // Copies both outputs into the log until they end or the benchmark is done with the program
  // (the engine's helpers keep the pipes open as long as they run).
  static void copy_output(std::stop_token stop, host::Fd out, host::Fd err, host::Fd log) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    char buffer[65536];
    while (!stop.stop_requested() && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
      if (::poll(fds, 2, 100) < 0 && errno != EINTR) return;
      for (auto& fd : fds) {
        if (fd.fd < 0 || !(fd.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
        if (n <= 0) {
          fd.fd = -1;  // ended; poll skips negative descriptors
        } else if (log && ::write(log.get(), buffer, static_cast<std::size_t>(n)) < 0) {
          // A log that cannot be written loses the output, nothing else.
        }
      }
    }
  }

  std::unique_ptr<host::ChildProcess> process_;
  std::jthread pump_;
};

struct ProcInfo {
  pid_t ppid = 0;
  std::string name;
};

inline std::map<pid_t, ProcInfo> process_table() {
  std::map<pid_t, ProcInfo> table;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    ProcInfo info;
    info.name = stat.substr(open + 1, close - open - 1);
    // After ") " come the state and the parent's pid.
    info.ppid = std::atoi(stat.c_str() + close + 4);
    table[std::atoi(name.c_str())] = info;
  }
  return table;
}

// Every process below `root` (children, their children, ...).
inline std::vector<pid_t> descendants(pid_t root) {
  auto table = process_table();
  std::vector<pid_t> out;
  std::set<pid_t> frontier{root};
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& [pid, info] : table) {
      if (frontier.count(info.ppid) && !frontier.count(pid)) {
        frontier.insert(pid);
        out.push_back(pid);
        grew = true;
      }
    }
  }
  return out;
}

// CPU time in ms that a process has used, with that of its children it has reaped; 0 when gone.
inline double cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // After ") " the fields count from 3 (state); utime, stime, cutime, cstime are 14 to 17.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int number = 3; number <= 17 && fields >> field; ++number) {
    if (number >= 14) ticks += std::atof(field.c_str());
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU time of a program and of every process below it (the engine's helpers).
inline double tree_cpu_ms(pid_t root) {
  double total = cpu_ms(root);
  for (pid_t helper : descendants(root)) total += cpu_ms(helper);
  return total;
}

// The same split by process: "main" for the program itself, else the helper's name (the
// engine's web and network processes), helpers of one name added up.
inline std::map<std::string, double> tree_cpu_ms_by_process(pid_t root) {
  std::map<std::string, double> split{{"main", cpu_ms(root)}};
  const auto table = process_table();
  for (pid_t helper : descendants(root)) {
    auto found = table.find(helper);
    split[found == table.end() ? "?" : found->second.name] += cpu_ms(helper);
  }
  return split;
}

// CPU time in ms of the live threads of a process and of every process below it, read from the
// scheduler's nanosecond counters: finer than cpu_ms for short spans in which no thread ends.
inline double tree_thread_cpu_ms(pid_t root) {
  std::vector<pid_t> processes = descendants(root);
  processes.push_back(root);
  double ns = 0;
  for (pid_t pid : processes) {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
      std::ifstream in(task.path() / "schedstat");
      double runtime = 0;
      if (in >> runtime) ns += runtime;
    }
  }
  return ns / 1e6;
}

// The X server of our private desktop session (a child of the session script, one of our
// ancestors), whose drawing work for a window is part of what a program costs.
inline std::optional<pid_t> session_x_server() {
  const auto table = process_table();
  for (pid_t ancestor = ::getppid(); ancestor > 1;) {
    for (const auto& [pid, info] : table) {
      if (info.ppid == ancestor && info.name == "Xvfb") return pid;
    }
    auto found = table.find(ancestor);
    if (found == table.end()) break;
    ancestor = found->second.ppid;
  }
  return std::nullopt;
}

// Resident KiB of a process's System V shared-memory mappings (the X11 shared-memory images its
// windows draw through).
inline long sysv_shm_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  long total = 0;
  bool in_sysv = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos &&
        line.find(':') > line.find('-')) {
      in_sysv = line.find("/SYSV") != std::string::npos;
    } else if (in_sysv && line.rfind("Rss:", 0) == 0) {
      total += std::atol(line.c_str() + 4);
    }
  }
  return total;
}

inline std::string process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// VmRSS in KiB, 0 when the process is gone.
inline long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

inline bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Ends a program we started and the processes it started (the engine's helpers), by their ids:
// SIGTERM first, SIGKILL for whatever is left after a few seconds.
inline void stop_tree(StartedProgram& program) {
  std::vector<pid_t> helpers = descendants(program.pid());
  ::kill(program.pid(), SIGTERM);
  if (!program.wait_exit(std::chrono::seconds(5))) {
    ::kill(program.pid(), SIGKILL);
    program.wait_exit(std::chrono::seconds(5));
  }
  auto deadline = Clock::now() + std::chrono::seconds(5);
  for (pid_t helper : helpers) {
    while (alive(helper) && Clock::now() < deadline) sleep_ms(5);
    if (alive(helper)) ::kill(helper, SIGKILL);
  }
}

// ---- The stand-in web client ------------------------------------------------------------------

// The page of the stand-in's /app: it posts to /report once it has loaded, and to /drawn once
// its first frame has been drawn (the second animation frame after the load: the first one's
// rendering has then been handed to the compositor).
inline const char* kReportingAppPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>KIV stand-in</title></head>"
    "<body><p>web client</p><script>"
    "addEventListener('load', () => { fetch('/report', {method: 'POST', body: 'loaded'});"
    " requestAnimationFrame(() => requestAnimationFrame(() => fetch('/drawn', {method: 'POST', body: 'drawn'}))); });"
    "</script></body></html>";

// Watches the stand-in's request log and tells when the next POST to /report has arrived (and
// when the last HEAD of /app, the boot page's probe, and the last GET of /app were seen before
// it).
class ReportWatcher {
 public:
  explicit ReportWatcher(std::filesystem::path log) : log_(std::move(log)) {
    if (!std::filesystem::exists(log_)) std::ofstream(log_, std::ios::app).flush();
    inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ::inotify_add_watch(inotify_, log_.c_str(), IN_MODIFY);
    consume();
    reports_seen_ = reports_;
    drawn_seen_ = drawn_;
  }
  ~ReportWatcher() { ::close(inotify_); }

  // The time the next report (after the ones seen so far) arrived, or nothing on time-out.
  std::optional<Clock::time_point> wait_next(std::chrono::milliseconds timeout) {
    if (!wait_until([&] { return reports_ > reports_seen_; }, timeout)) return std::nullopt;
    reports_seen_ = reports_;
    return Clock::now();
  }

  // The time the next note that the page has drawn its first frame arrived, or nothing on
  // time-out.
  std::optional<Clock::time_point> wait_drawn(std::chrono::milliseconds timeout) {
    if (!wait_until([&] { return drawn_ > drawn_seen_; }, timeout)) return std::nullopt;
    drawn_seen_ = drawn_;
    return drawn_at_;
  }

  // Forgets reports that arrived meanwhile (for example from a program being stopped).
  void skip_pending() {
    consume();
    reports_seen_ = reports_;
    drawn_seen_ = drawn_;
    last_probe_.reset();
    last_get_.reset();
  }

  // When the last probe (HEAD) and load (GET) of /app were seen, if since skip_pending().
  std::optional<Clock::time_point> last_probe() const { return last_probe_; }
  std::optional<Clock::time_point> last_get() const { return last_get_; }

 private:
  template <class Condition>
  bool wait_until(Condition&& met, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      consume();
      if (met()) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fd{inotify_, POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 50)));
      char events[4096];
      while (::read(inotify_, events, sizeof events) > 0) {
      }
    }
  }

  void consume() {
    std::ifstream in(log_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    for (std::string line; std::getline(in, line);) {
      if (in.eof()) break;  // a line still being written
      offset_ += line.size() + 1;
      if (line.find("\"POST\"") != std::string::npos && line.find("\"/report\"") != std::string::npos) ++reports_;
      if (line.find("\"POST\"") != std::string::npos && line.find("\"/drawn\"") != std::string::npos) {
        ++drawn_;
        drawn_at_ = Clock::now();
      }
      if (line.find("\"/app\"") != std::string::npos) {
        if (line.find("\"HEAD\"") != std::string::npos) last_probe_ = Clock::now();
        if (line.find("\"GET\"") != std::string::npos) last_get_ = Clock::now();
      }
    }
  }

  std::filesystem::path log_;
  int inotify_ = -1;
  std::size_t offset_ = 0;
  long reports_ = 0, reports_seen_ = 0, drawn_ = 0, drawn_seen_ = 0;
  Clock::time_point drawn_at_;
  std::optional<Clock::time_point> last_probe_, last_get_;
};

// A private HOME, the stand-in web client on `port` serving the reporting page, and the watcher
// of its reports.
class WebClientRig {
 public:
  explicit WebClientRig(int port) {
    test::use_private_home(dir_.path() / "user");
    test::write_file(dir_.path() / "web/app.html", kReportingAppPage);
    test::write_file(dir_.path() / "web/index.html", kReportingAppPage);
    std::ofstream(dir_.path() / "web/requests.log").flush();
    try {
      web_ = std::make_unique<test::StandinWebClient>(dir_.path() / "web", port);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s (is port %d taken?)\n", error.what(), port);
      std::exit(1);
    }
    reports_ = std::make_unique<ReportWatcher>(dir_.path() / "web/requests.log");
  }

  std::string app_url() const { return web_->origin() + "/app"; }
  ReportWatcher& reports() { return *reports_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path program_log() const { return dir_.path() / "programs.log"; }

  struct Launch {
    double report_ms = 0;            // from just before the spawn to the page's report
    std::optional<double> probe_ms;  // to the boot page's probe of /app, when there was one
    std::optional<double> get_ms;    // to the request of /app itself
    std::unique_ptr<StartedProgram> program;
    pid_t pid = -1;
    Clock::time_point start;
  };

  // Starts a program and waits for the page's report. Exits the benchmark when no report comes.
  Launch launch_until_report(const std::string& program, const std::vector<std::string>& args) {
    reports_->skip_pending();
    auto start = Clock::now();
    auto started = std::make_unique<StartedProgram>(program, args, program_log());
    auto reported = reports_->wait_next(std::chrono::seconds(60));
    if (!reported) {
      stop_tree(*started);
      std::fprintf(stderr, "%s: no report from the page within 60 s (output in %s)\n", program.c_str(),
                   program_log().c_str());
      std::exit(1);
    }
    Launch launch;
    launch.report_ms = ms_between(start, *reported);
    if (auto probe = reports_->last_probe()) launch.probe_ms = ms_between(start, *probe);
    if (auto get = reports_->last_get()) launch.get_ms = ms_between(start, *get);
    launch.pid = started->pid();
    launch.program = std::move(started);
    launch.start = start;
    return launch;
  }

  // Milliseconds from a launch's spawn until its page noted its first frame drawn, or nothing
  // when no note came in time.
  std::optional<double> wait_drawn_ms(const Launch& launch, std::chrono::milliseconds timeout) {
    auto drawn = reports_->wait_drawn(timeout);
    if (!drawn) return std::nullopt;
    return ms_between(launch.start, *drawn);
  }

 private:
  test::TempDir dir_;
  std::unique_ptr<test::StandinWebClient> web_;
  std::unique_ptr<ReportWatcher> reports_;
};

inline int arg_or(int argc, char** argv, int index, int fallback) {
  return argc > index ? std::max(1, std::atoi(argv[index])) : fallback;
}

}  // namespace kiv::bench
