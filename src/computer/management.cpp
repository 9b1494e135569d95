// Installing the driver, its permissions and background service, and ending driver sessions.
#include "computer/commands.hpp"
#include "computer/driver.hpp"
#include "computer/session.hpp"
#include "host/errors.hpp"
#include "host/private_directory.hpp"
#include "host/process.hpp"
#include "host/task.hpp"
#include "host/text.hpp"

#include <deque>

namespace kiv::computer {
namespace {

constexpr const char* kNoDriver = "Cua Driver is not installed";

std::string shell_quoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Kills and drops every session. A session a tool call still holds lives on, its process killed,
// until that call lets it go. Sessions being opened are cancelled without waiting for them.
host::Task<void> end_sessions(ComputerState& state) {
  auto guard = co_await state.lock.lock();
  for (auto& [id, session] : state.sessions) session->kill();
  state.sessions.clear();
  for (auto& [id, opening] : state.openings) opening->cancel();
  state.openings.clear();
}

}  // namespace

std::string last_lines(std::string_view text) {
  std::deque<std::string> tail;
  host::LineSplitter lines;
  auto keep = [&](std::string&& line) {
    tail.push_back(std::move(line));
    if (tail.size() > kAnswerTail) tail.pop_front();
    return true;
  };
  lines.feed(text, keep);
  if (auto last = lines.finish()) keep(std::move(*last));
  std::string joined;
  for (const auto& line : tail) {
    if (&line != &tail.front()) joined += '\n';
    joined += line;
  }
  return joined;
}

std::string install_command(std::string_view vendor_base) {
  // Fetched whole, over HTTPS only (redirects included), before anything runs; the pinned
  // version goes to the script alone.
  return "curl --proto =https -fsSL -o \"$1\" " + shell_quoted(std::string(vendor_base) + "/driver/install.sh") +
         " || exit\n"
         "CUA_DRIVER_RS_VERSION=" +
         shell_quoted(kDriverVersion) + " /bin/bash -s -- --no-modify-path < \"$1\"\n";
}

host::Task<host::Json> computer_install(std::string vendor_base, Limits limits) {
  // The script is saved in a folder only we may enter, removed with it when the run is over.
  auto script_dir = host::PrivateDirectory::make("kiv-cua-install-");
  if (!script_dir) throw host::CommandError(last_lines(script_dir.error().message));
  // $0 names the shell in its messages; $1 is where the script goes.
  std::vector<std::string> args{"-c", install_command(vendor_base), "kiv-driver-install",
                                (script_dir->path() / "install.sh").string()};
  const host::RunResult run = co_await host::run("/bin/bash", std::move(args), limits.install_run, kInstallCapture);
  if (!run.ok) throw host::CommandError(last_lines(run.text));
  co_return last_lines(run.text);
}

host::Task<host::Json> computer_grant(Limits limits) {
  const auto driver = driver_path();
  if (!driver) throw host::CommandError(kNoDriver);
  co_await ensure_daemon(*driver, limits);
  host::SpawnOptions options;
  options.program = *driver;
  options.args = {"permissions", "grant"};
  options.in = host::Stdio::Inherit;
  options.out = host::Stdio::Null;
  options.err = host::Stdio::Null;
  // Left to run on its own; its exit is collected in the background.
  if (auto started = host::spawn_detached(options); !started) throw host::CommandError(started.error().message);
  co_return nullptr;
}

host::Task<host::Json> computer_restart_driver(Limits limits) {
  const auto driver = driver_path();
  if (!driver) throw host::CommandError(kNoDriver);
  co_await ensure_daemon(*driver, limits);
  co_return nullptr;
}

host::Task<host::Json> computer_allow_admin(host::AppHost app, Limits limits) {
  const auto driver = driver_path();
  if (!driver) throw host::CommandError(kNoDriver);
  std::vector<std::string> autostart_args{"autostart", "enable"};
  const host::RunResult autostart =
      co_await host::run(*driver, std::move(autostart_args), limits.autostart_run, kAutostartCapture);
  if (!autostart.ok) throw host::CommandError(std::string(host::trim_unicode_whitespace(autostart.text)));
  co_await end_sessions(app.state<ComputerState>());
  std::vector<std::string> stop_args{"stop"};
  co_await host::run(*driver, std::move(stop_args), limits.stop_run, kStopCapture);
  if (!co_await ensure_daemon(*driver, limits)) {
    throw host::CommandError("Cua Driver's background service did not start again");
  }
  co_return nullptr;
}

host::Task<host::Json> computer_stop(host::AppHost app) {
  co_await end_sessions(app.state<ComputerState>());
  co_return nullptr;
}

}  // namespace kiv::computer
