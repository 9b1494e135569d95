/*
 * Starts child processes with posix_spawn, follows them by pidfd and, for run(), captures their
 * output within a time limit. run() sets up the pipes, spawns, and passes the child to
 * collect_run, which reads the outputs and waits for the exit on one strand. An exit can be
 * collected only once: status() or wait() does it and stores the result in ended_, or the Reaper
 * does it when the object goes first. Signals are sent only while ended_ is unset, since an
 * uncollected child still holds its pid.
 */
#include "host/process.hpp"

#include "host/errors.hpp"
#include "host/runtime.hpp"
#include "host/text.hpp"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <variant>

extern char** environ;

namespace kiv::host {
namespace {

// Folds both kinds of end into one number, as shells do: exit code 3 gives 3, death by SIGKILL (9)
// gives 128 + 9 = 137.
int decode_status(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

// Collects the exit of children nobody waits for any more, by pidfd, on one thread.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* reaper = new Reaper();  // lives as long as the process
    return *reaper;
  }

  // The entry is queued before the wake-up, because the loop sleeps in poll without a timeout and
  // looks at pending_ only after waking. Several adoptions may share one wake-up, as the loop
  // takes the whole list.
  void adopt(Fd pidfd, pid_t pid) {
    {
      std::lock_guard lock(mutex_);
      pending_.emplace_back(std::move(pidfd), pid);
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  }

 private:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Started in the body, once the members above are initialized, because loop() uses them at
    // once.
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    // Touched by this thread alone, so the mutex has to cover only pending_.
    std::vector<std::pair<Fd, pid_t>> watched;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        for (auto& entry : pending_) watched.push_back(std::move(entry));
        pending_.clear();
      }
      std::vector<pollfd> fds;
      // Slot 0 is the wake-up descriptor, so watched[i] is found at fds[i + 1].
      fds.push_back({wake_.get(), POLLIN, 0});
      for (auto& [fd, pid] : watched) fds.push_back({fd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) continue;
      if (fds[0].revents & POLLIN) {
        std::uint64_t count;
        // Reading sets the eventfd back to zero; left unread, it would make every later poll
        // return at once.
        [[maybe_unused]] auto n = ::read(wake_.get(), &count, sizeof count);
      }
      // Goes backwards so that an erase moves only entries already looked at: dropping watched[1]
      // shifts watched[2], and watched[0] still matches fds[1].
      for (std::size_t i = watched.size(); i-- > 0;) {
        if (!(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        siginfo_t info{};
        ::waitid(P_PIDFD, static_cast<id_t>(watched[i].first.get()), &info, WEXITED | WNOHANG);
        watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }

  std::mutex mutex_;
  std::vector<std::pair<Fd, pid_t>> pending_;
  Fd wake_;
};

// Reads `pipe` to its end into `out`: 0 at the end, else the number of the error that stopped it.
Task<int> read_to_end(asio::posix::stream_descriptor& pipe, CapturedStream& out) {
  std::vector<char> buffer(8192);
  for (;;) {
    asio::error_code ec;
    const std::size_t n = co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(host::use_task, ec));
    // Added before the error is looked at, so bytes are kept whatever `ec` says; at the end n is 0
    // and this adds nothing.
    out.add(std::string_view(buffer.data(), n));
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return ec.value();
  }
}

// Waits for the outputs to end and the child to exit, or for the deadline. Runs on a strand of
// its own: the deadline's timer and the waits take turns on it.
Task<RunResult> collect_run(std::unique_ptr<ChildProcess> child,
                            std::optional<std::chrono::steady_clock::time_point> deadline, OutputCapture capture) {
  auto executor = co_await this_executor();
  // release() gives up the Fd's ownership, so the descriptor is closed once, by the stream.
  asio::posix::stream_descriptor out(executor, child->stdout_pipe().release());
  std::optional<asio::posix::stream_descriptor> err;
  if (child->stderr_pipe()) err.emplace(executor, child->stderr_pipe().release());
  // The limits hold for each stream separately: a Head capture of 1000 bytes can keep 1000 from
  // each.
  CapturedStream out_bytes(capture), err_bytes(capture);
  auto read_pipe = [](asio::posix::stream_descriptor* pipe, CapturedStream& bytes) -> Task<int> {
    // A stderr that is not piped counts as read without error, which keeps the three results in
    // their places.
    if (!pipe) co_return 0;
    co_return co_await read_to_end(*pipe, bytes);
  };
  auto exit_status = [](ChildProcess& child) -> Task<int> { co_return co_await child.wait(); };
  // At the deadline the pipes close (a grandchild may hold them open) and the child is killed,
  // so every wait ends; it is reaped in the background when `child` goes.
  std::optional<Deadline> watch;
  if (deadline) {
    watch.emplace(executor, *deadline, [&] {
      asio::error_code ignored;
      out.close(ignored);
      if (err) err->close(ignored);
      child->kill();
    });
  }
  // Stays empty when a wait throws; wait_error then makes the function return before this is read.
  std::optional<std::tuple<int, int, int>> ended;  // read errors and exit status
  int wait_error = 0;
  try {
    // The outputs are read as well as the exit awaited, because a child that fills a pipe blocks
    // until someone reads it. The results are matched by position, so the order of these pushes
    // matters.
    std::vector<Task<int>> waits;
    waits.push_back(read_pipe(&out, out_bytes));
    waits.push_back(read_pipe(err ? &*err : nullptr, err_bytes));
    waits.push_back(exit_status(*child));
    const std::vector<int> results = co_await all_of(std::move(waits));
    ended.emplace(results[0], results[1], results[2]);
  } catch (const std::system_error& error) {
    wait_error = error.code().value();
  }
  // Read before the reset below, as the flag goes away with the watch.
  const bool timed_out = watch && watch->passed();
  // Disarms the timer, whose handler refers to locals of this frame.
  watch.reset();
  // Tested first: closing the pipes at the deadline makes the reads fail, and those errors would
  // otherwise be reported in place of the timeout. Output read so far is dropped.
  if (timed_out) co_return RunResult{.text = kTimedOut};
  if (wait_error != 0) co_return RunResult{.text = os_error_text(wait_error)};
  const auto [out_error, err_error, status] = *ended;
  if (out_error != 0 || err_error != 0) {
    co_return RunResult{.text = os_error_text(out_error != 0 ? out_error : err_error)};
  }
  // A child that fails still has `ended` set and its output returned. All of stdout comes before
  // all of stderr, not in the order written.
  co_return RunResult{.ok = status == 0,
                      .ended = true,
                      .text = decode_utf8_lossy(out_bytes.text()) + decode_utf8_lossy(err_bytes.text())};
}

Result<> make_pipe(int fds[2]) {
  // O_CLOEXEC is set as the pipe is made, so a child spawned by another thread at that moment does
  // not keep an end open.
  if (::pipe2(fds, O_CLOEXEC) == 0) return {};
  return fail(os_error_text(errno));
}

}  // namespace

void CapturedStream::add(std::string_view bytes) {
  switch (capture_.keep) {
    case OutputCapture::Keep::Everything:
      kept_.append(bytes);
      return;
    case OutputCapture::Keep::Head:
      // Appends only what still fits: with a limit of 10 and 8 bytes kept, 2 more. The min keeps
      // the unsigned subtraction from wrapping, and once full this appends nothing.
      kept_.append(bytes.substr(0, capture_.bytes - std::min(capture_.bytes, kept_.size())));
      return;
    case OutputCapture::Keep::LastLines:
      break;
  }
  // A chunk may end in the middle of a line, so kept_ carries the unfinished line over to the next
  // call and line_seen_ its full length, cut bytes included.
  for (;;) {
    const auto end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    // With line_bytes 5 and 3 seen, "abcd" adds "ab" and line_seen_ becomes 7, so the rest of that
    // line is skipped up to its newline.
    if (line_seen_ < capture_.line_bytes) kept_.append(piece.substr(0, capture_.line_bytes - line_seen_));
    line_seen_ += piece.size();
    if (end == std::string_view::npos) return;
    bytes.remove_prefix(end + 1);
    kept_ += '\n';
    lines_.push_back(std::move(kept_));
    // A moved-from string has no specified content, so it is emptied before the next line.
    kept_.clear();
    line_seen_ = 0;
    // Only finished lines count: a limit of 2 can leave two of them plus the unfinished one in
    // kept_.
    if (lines_.size() > capture_.lines) lines_.pop_front();
  }
}

// Everything and Head never fill lines_, so for them the result is kept_ alone.
std::string CapturedStream::text() const {
  std::string text;
  for (const auto& line : lines_) text += line;
  return text + kept_;
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // Leaves -1 in the source, whose destructor then closes nothing.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// A failed call returns -1, which makes an Fd that owns nothing.
Fd open_pidfd(pid_t pid) { return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

std::optional<std::filesystem::path> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // A name with a slash is a path already and is returned without checking that it exists.
  if (name.find('/') != std::string_view::npos) return std::filesystem::path(name);
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // The last entry needs its own case: npos + 1 wraps to 0, which would start the list over
    // without end.
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    // By convention an empty PATH entry means the current folder: "/a::/b" searches "/a", ".",
    // "/b".
    if (dir.empty()) dir = ".";
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    // Folders pass X_OK too, where it means search permission, hence the second test.
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const SpawnOptions& options) {
  // -1 marks an end that was not opened; close_all and the closes after the spawn go by it.
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  for (auto [kind, fds] : {std::pair{options.in, in_pipe}, {options.out, out_pipe}, {options.err, err_pipe}}) {
    if (kind != Stdio::Pipe) continue;
    if (auto made = make_pipe(fds); !made) {
      close_all();
      return std::unexpected(made.error());
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Inherit adds no action, so the child keeps our stream. The copy dup2 makes is not
  // close-on-exec and survives the exec, unlike the pipe end it came from.
  auto wire = [&](Stdio kind, int pipe_end, int target, int flags) {
    if (kind == Stdio::Pipe) {
      posix_spawn_file_actions_adddup2(&actions, pipe_end, target);
    } else if (kind == Stdio::Null) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0);
    }
  };
  wire(options.in, in_pipe[0], STDIN_FILENO, O_RDONLY);
  wire(options.out, out_pipe[1], STDOUT_FILENO, O_WRONLY);
  wire(options.err, err_pipe[1], STDERR_FILENO, O_WRONLY);
  // Nothing of ours leaks into the child: no socket, no pipe, no window-system descriptor.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Takes effect before the exec, so a relative program path is looked up from this folder.
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, empty;
  // Exec keeps ignored signals ignored and blocked ones blocked, so the child would otherwise
  // start with, say, our ignored SIGPIPE. SIGKILL and SIGSTOP are left out because their action
  // cannot be changed.
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &empty);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.new_process_group) {
    // Group 0 means a new group named by the child's own pid, which is why kill_process_group can
    // signal -pid_.
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes, flags);

  std::vector<std::string> argv_storage;
  argv_storage.push_back(options.program.string());
  for (const auto& arg : options.args) argv_storage.push_back(arg);
  std::vector<char*> argv;
  // Pointers are taken only once the storage is complete, because a growing vector moves its
  // strings and short ones hold their text inside.
  for (auto& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view item(*entry);
    bool replaced = false;
    for (const auto& [name, value] : options.set_env) {
      // The '=' must follow the name directly: setting PATH replaces "PATH=/bin" but leaves
      // "PATH_X=1" alone.
      if (item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=') replaced = true;
    }
    if (!replaced) env_storage.emplace_back(item);
  }
  for (const auto& [name, value] : options.set_env) env_storage.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env_storage) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, options.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    close_all();
    return fail(os_error_text(rc));
  }

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->pidfd_ = open_pidfd(pid);
  child->kill_on_drop_ = options.kill_on_drop;
  child->leads_group_ = options.new_process_group;
  // The child's ends must be closed here: a pipe reports its end only when no write end is open,
  // and ours would keep read_to_end waiting for ever.
  if (in_pipe[0] >= 0) ::close(in_pipe[0]);
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  if (err_pipe[1] >= 0) ::close(err_pipe[1]);
  child->in_ = Fd(in_pipe[1]);
  child->out_ = Fd(out_pipe[0]);
  child->err_ = Fd(err_pipe[0]);
  return child;
}

ChildProcess::~ChildProcess() {
  if (ended_ || !pidfd_) return;
  if (kill_on_drop_) kill();
  // A child that has not been collected by now goes to the Reaper, so it does not stay a zombie.
  if (!try_wait()) Reaper::instance().adopt(std::move(pidfd_), pid_);
}

ChildStatus ChildProcess::status() {
  if (!ended_) {
    if (!pidfd_) return {};
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) != 0) return {};
    // With WNOHANG, success and a zero si_pid mean that the child is still running; `info` starts
    // zeroed so that this can be told.
    if (info.si_pid == 0) return {ChildStatus::State::Running, 0};
    ended_ = info;
  }
  if (ended_->si_code == CLD_EXITED) return {ChildStatus::State::Exited, ended_->si_status};
  return {ChildStatus::State::Signalled, ended_->si_status};
}

// Calls status() for its effect on ended_. No value means still running or not readable.
std::optional<int> ChildProcess::try_wait() {
  status();
  if (!ended_) return std::nullopt;
  return decode_status(*ended_);
}

void ChildProcess::kill() {
  if (ended_ || !pidfd_) return;
  ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
}

void ChildProcess::kill_process_group() {
  if (ended_ || !pidfd_) return;
  // The child is not collected yet, so its id still names its group and no other process.
  if (leads_group_) ::kill(-pid_, SIGKILL);
  // Reaches a child that leads no group, for which the line above does nothing.
  kill();
}

Task<int> ChildProcess::wait() {
  if (auto done = try_wait()) co_return *done;
  // The watcher gets a duplicate because it closes its descriptor, and pidfd_ is still needed to
  // collect the exit.
  auto executor = co_await host::this_executor();
  // A pidfd becomes readable when the process ends.
  asio::posix::stream_descriptor watcher(executor, ::dup(pidfd_.get()));
  co_await watcher.async_wait(asio::posix::stream_descriptor::wait_read, host::use_task);
  if (auto done = try_wait()) co_return *done;
  siginfo_t info{};
  ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED);
  ended_ = info;
  co_return decode_status(info);
}

Task<RunResult> run(std::filesystem::path program, std::vector<std::string> args, std::chrono::nanoseconds limit,
                    OutputCapture capture) {
  SpawnOptions options;
  options.program = std::move(program);
  options.args = std::move(args);
  options.in = Stdio::Inherit;
  return run(std::move(options), limit, capture);
}

Task<RunResult> run(SpawnOptions options, std::chrono::nanoseconds limit, OutputCapture capture) {
  options.out = Stdio::Pipe;
  // Stderr is captured unless the caller silenced it; Inherit is turned into a pipe as well.
  if (options.err != Stdio::Null) options.err = Stdio::Pipe;
  options.kill_on_drop = true;
  auto child = ChildProcess::spawn(options);
  if (!child) co_return RunResult{.text = child.error().message};
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  // Stays empty, meaning no limit, when started + limit would overflow the clock, as with
  // nanoseconds::max(). A zero or negative limit is over at once.
  std::optional<Clock::time_point> deadline;
  if (limit <= std::chrono::nanoseconds::zero()) {
    deadline = started;
  } else if (limit < Clock::time_point::max() - started) {
    deadline = started + std::chrono::duration_cast<Clock::duration>(limit);
  }
  co_return co_await on_own_strand(collect_run(std::move(*child), deadline, capture));
}

// With kill_on_drop set, the child would be killed as soon as this returns.
Result<> spawn_detached(const SpawnOptions& options) {
  auto child = ChildProcess::spawn(options);
  if (!child) return std::unexpected(child.error());
  return {};  // the child's destructor hands it to the reaper
}

}  // namespace kiv::host
