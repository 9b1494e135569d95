// Child processes. Every child of the program is started here: posix_spawn with the exact
// path, close-on-exec pipes, every other descriptor closed in the child, signal dispositions
// and mask reset there, the exit watched through a pidfd and collected in the background, so
// no child is ever left defunct. (GLib and WebKit reap their own children; we never wait for
// "any" child.)
#pragma once

#include "base/result.hpp"
#include "host/task.hpp"

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::host {

// Looks a program name up in PATH (a name with a slash is taken as it is).
std::optional<std::filesystem::path> find_program(std::string_view name);

enum class Stdio { Inherit, Null, Pipe };

struct SpawnOptions {
  std::filesystem::path program;                             // exact path
  std::vector<std::string> args;                             // without argv[0]
  std::vector<std::pair<std::string, std::string>> set_env;  // added to (or replacing in) ours
  std::optional<std::filesystem::path> cwd;
  Stdio in = Stdio::Null, out = Stdio::Inherit, err = Stdio::Inherit;
  bool kill_on_drop = false;
  // The child leads a process group of its own, so everything it starts can be ended with it.
  bool new_process_group = false;
};

// Where a child stands, asked without waiting.
struct ChildStatus {
  enum class State {
    Running,
    Exited,     // `value` is the exit status
    Signalled,  // `value` is the signal that ended it
    Unknown,    // the system could not tell
  };
  State state = State::Unknown;
  int value = 0;
};

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A pidfd for process `pid`: while it is open the id cannot name another process, and it becomes
// readable when the process ends. Empty when there is no such process (or the system has no
// pidfds).
Fd open_pidfd(pid_t pid);

class ChildProcess {
 public:
  // Starts the child. Fails with the system's text ("... (os error N)").
  static Result<std::unique_ptr<ChildProcess>> spawn(const SpawnOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // A descriptor that becomes readable when the child ends (-1 once it has been collected).
  int pidfd() const { return pidfd_.get(); }
  // The parent's ends of the pipes asked for; take them to own them.
  Fd& stdin_pipe() { return in_; }
  Fd& stdout_pipe() { return out_; }
  Fd& stderr_pipe() { return err_; }

  // Waits for the exit without blocking a worker: the exit status (128 + signal for a child
  // killed by a signal).
  Task<int> wait();
  // The exit status when the child has ended, without waiting.
  std::optional<int> try_wait();
  // Whether the child has ended and how, without waiting; collects it when it has.
  ChildStatus status();
  // Sends SIGKILL (nothing when it has ended already).
  void kill();
  // Sends SIGKILL to the child's whole process group, then to the child (started with
  // `new_process_group`; nothing when the child has been collected already).
  void kill_process_group();

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  Fd pidfd_;
  Fd in_, out_, err_;
  std::optional<siginfo_t> ended_;
  bool kill_on_drop_ = false;
  bool leads_group_ = false;
};

// Starts a child and forgets it; its exit is collected in the background. Fails (with the
// system's text) when it could not be started.
Result<> spawn_detached(const SpawnOptions& options);

// What a program run to its end said: `ok` when it exited with status 0. When it ran to its
// end (`ended`), `text` is its standard output followed by its standard error, each decoded as
// UTF-8 with bad bytes replaced; otherwise the reason: "timed out", or the system's text for a
// start, read or wait failure ("No such file or directory (os error 2)").
struct RunResult {
  bool ok = false;
  bool ended = false;
  std::string text;
};

inline constexpr const char* kTimedOut = "timed out";

// How much of each of its output streams a run keeps. The pipes are read to their end all the
// same, so the child never waits on a full pipe nor meets a closed one; what the capture does not
// keep is dropped as it arrives.
struct OutputCapture {
  enum class Keep { Everything, Head, LastLines };
  Keep keep = Keep::Everything;
  std::size_t bytes = 0;       // Head: the first this many bytes of each stream
  std::size_t lines = 0;       // LastLines: the last this many lines of each stream,
  std::size_t line_bytes = 0;  // each cut to its first this many bytes (its line feed aside)

  static constexpr OutputCapture everything() { return {}; }
  static constexpr OutputCapture head(std::size_t bytes) { return {Keep::Head, bytes, 0, 0}; }
  // A line ends at a line feed; the bytes after the last one count as a line too. So the
  // standard output kept, followed by the standard error kept, ends in the same `lines` lines as
  // the whole of both would, as long as none of those is longer than `line_bytes`.
  static constexpr OutputCapture last_lines(std::size_t lines, std::size_t line_bytes) {
    return {Keep::LastLines, 0, lines, line_bytes};
  }
};

// One output stream as a capture keeps it, added to as it arrives.
class CapturedStream {
 public:
  explicit CapturedStream(OutputCapture capture) : capture_(capture) {}
  void add(std::string_view bytes);
  // What was kept, in order (for LastLines, the kept lines with their line feeds).
  std::string text() const;

 private:
  OutputCapture capture_;
  std::string kept_;               // for LastLines: the line still being read
  std::size_t line_seen_ = 0;      // LastLines: bytes of that line so far, dropped ones too
  std::deque<std::string> lines_;  // LastLines: the last whole lines, each with its line feed
};

// Runs `program` with `args` until it has exited and both its outputs have ended, reading the
// two at once so neither fills up, and keeping of each what `capture` says. Standard input,
// environment and working directory are ours. At `limit` (counted from the start) the child is
// killed and reaped in the background, and what it wrote is dropped; a limit too large for the
// clock means none. A caller that stops waiting kills the child too.
Task<RunResult> run(std::filesystem::path program, std::vector<std::string> args, std::chrono::nanoseconds limit,
                    OutputCapture capture = OutputCapture::everything());
// The same with more say over the child: environment, working directory, standard input, and
// standard error sent to the null device (Stdio::Null) instead of read. Standard output is
// always read, and the child is always killed when abandoned.
Task<RunResult> run(SpawnOptions options, std::chrono::nanoseconds limit,
                    OutputCapture capture = OutputCapture::everything());

}  // namespace kiv::host
