#include "server_setup/installer.hpp"

#include "host/runtime.hpp"
#include "server_setup/output.hpp"
#include "server_setup/process_tree.hpp"

#include "host/command.hpp"
#include "host/errors.hpp"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>

#include <optional>
#include <utility>
#include <vector>

namespace kiv::server_setup {
namespace {

// Appends a cleaned line while `run` is still the run being recorded.
void append_line(Inner& inner, RunId run, std::string line) {
  std::lock_guard lock(inner.progress_lock);
  if (inner.run == run) record_line(inner.progress, std::move(line));
}

// How many reads a collector makes before it lets other tasks have its thread.
constexpr int kReadsInARow = 64;

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

host::SpawnOptions installer_command(std::string_view web_client_base, const std::filesystem::path& script) {
  const std::string address = std::string(web_client_base) + "/install.sh";
  const std::string saved = shell_quote(script.string());
  host::SpawnOptions options;
  options.program = "/bin/sh";
  // curl fails on an HTTP error status and on a transfer cut short; then nothing runs and its
  // error text is the last output of the run.
  options.args = {"-c", "curl -fsSL --proto =https --proto-redir =https -o " + saved + " " + shell_quote(address) +
                            " && exec /bin/sh " + saved};
  options.set_env = {{"KIV_AUTO", "1"}, {"NO_COLOR", "1"}};
  options.in = host::Stdio::Null;
  options.out = host::Stdio::Pipe;
  options.err = host::Stdio::Pipe;
  options.new_process_group = true;
  return options;
}

Result<StartedInstaller> start_installer(std::string_view web_client_base) {
  auto script_dir = host::PrivateDirectory::make("kiv-installer-");
  if (!script_dir) return std::unexpected(script_dir.error());
  auto process = host::ChildProcess::spawn(installer_command(web_client_base, script_dir->path() / "install.sh"));
  if (!process) return std::unexpected(process.error());
  return StartedInstaller{std::move(*process), std::move(*script_dir)};
}

host::Task<void> collect(host::Fd stream, std::shared_ptr<Inner> inner, RunId run) {
  asio::posix::stream_descriptor pipe(co_await host::this_executor(), stream.release());
  pipe.non_blocking(true);
  std::vector<char> buffer(kReadBufferSize);
  OutputLines lines;
  const auto take = [&](std::string&& line) {
    if (auto cleaned = clean_line(line)) append_line(*inner, run, std::move(*cleaned));
  };
  for (;;) {
    asio::error_code error;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(host::use_task, error));
    // What is ready already is read at once: a trip through the reactor for every buffer would
    // cost more than the work on it. Now and then the thread is given back all the same.
    for (int reads = 1; !error; ++reads) {
      lines.feed(std::string_view(buffer.data(), n), take);
      if (reads == kReadsInARow) break;
      n = pipe.read_some(asio::buffer(buffer), error);
    }
    if (!error || error == asio::error::would_block || error == asio::error::try_again) continue;
    if (error == asio::error::eof) {
      if (auto last = lines.finish()) take(std::move(*last));
    }
    break;
  }
}

host::Task<void> waiter_task(std::shared_ptr<Inner> inner, Limits limits, host::PrivateDirectory script_dir) {
  std::optional<int> exit_code;
  for (bool over = false; !over;) {
    co_await host::sleep_for(limits.check_interval);
    std::lock_guard lock(inner->child_lock);
    if (!inner->child) break;  // cancelled
    const host::ChildStatus status = inner->child->status();
    switch (status.state) {
      case host::ChildStatus::State::Running:
        break;
      case host::ChildStatus::State::Unknown:
        // The process stays held: a cancel can still end it.
        over = true;
        break;
      case host::ChildStatus::State::Exited:
        exit_code = status.value;
        [[fallthrough]];
      case host::ChildStatus::State::Signalled:
        inner->child.reset();
        over = true;
        break;
    }
  }
  co_await host::sleep_for(limits.finish_pause);
  {
    std::lock_guard lock(inner->progress_lock);
    Progress& progress = inner->progress;
    progress.running = false;
    progress.done = true;
    progress.exit_code = exit_code;
    progress.ok = exit_code == 0;
  }
  // The script's folder is not needed any more. It goes here, once the run is recorded as done,
  // not with the task's frame, which may outlive the task's end.
  { const host::PrivateDirectory gone = std::move(script_dir); }
}

void start_run(const host::AppHost& app, const std::shared_ptr<Inner>& inner, std::string_view web_client_base,
               Limits limits) {
  RunId run;
  {
    std::lock_guard lock(inner->progress_lock);
    if (inner->progress.running) return;
    inner->progress = Progress{};
    inner->progress.running = true;
    run = ++inner->run;
  }

  auto started = start_installer(web_client_base);
  if (!started) {
    {
      std::lock_guard lock(inner->progress_lock);
      inner->progress.running = false;
      inner->progress.done = true;
      inner->progress.lines.push_back("could not start the installer: " + started.error().message);
    }
    throw host::CommandError(started.error().message);
  }
  auto& child = started->process;

  app.start_task(collect(std::move(child->stdout_pipe()), inner, run));
  app.start_task(collect(std::move(child->stderr_pipe()), inner, run));
  {
    std::lock_guard lock(inner->child_lock);
    // A process the waiter could not follow is let go without a signal.
    inner->child = std::move(child);
  }
  app.start_task(waiter_task(inner, limits, std::move(started->script_dir)));
}

void cancel_run(Inner& inner) {
  std::unique_ptr<host::ChildProcess> child;
  {
    std::lock_guard lock(inner.child_lock);
    child = std::move(inner.child);
  }
  if (!child) return;
  // Processes the installer started that left its group are found through their parents, so
  // they are looked for before the installer ends and its children pass to another parent.
  kill_descendants(child->pid(), child->pidfd());
  // Letting go of the handle afterwards does not wait: the exit is collected in the background.
  child->kill_process_group();
}

}  // namespace kiv::server_setup
