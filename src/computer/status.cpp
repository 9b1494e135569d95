// What the web client learns about this computer, and the allowed workspaces it keeps here.
#include "computer/allowed.hpp"
#include "computer/commands.hpp"
#include "computer/driver.hpp"
#include "host/process.hpp"
#include "host/task.hpp"

namespace kiv::computer {

// Nullopt when the host gives no config folder: computer_status then reports an empty workspace
// list, while computer_allow refuses the call.
std::optional<std::filesystem::path> allowed_path(const host::AppHost& app) {
  const auto& folder = app.dirs().config_dir;
  if (folder.empty()) return std::nullopt;
  return folder / kAllowedFileName;
}

// Takes `app` and `limits` by value, so the coroutine frame holds its own copies across each
// co_await. Without a driver the version stays empty and the permissions stay null.
host::Task<host::Json> computer_status(host::AppHost app, Limits limits) {
  const auto driver = driver_path();
  std::string version;
  host::Json permissions = nullptr;
  if (driver) {
    std::vector<std::string> args{"--version"};
    const host::RunResult run = co_await host::run(*driver, std::move(args), limits.query_run, kVersionCapture);
    // A failed run leaves the version empty while `installed` still reads true, as that depends
    // only on the driver's path having been found.
    if (run.ok) version = version_from_output(run.text);
    // Not asked of the driver: it has these on this platform.
    permissions = {{"accessibility", true}, {"screen_recording", true}};
  }
  std::string device = co_await device_name();
  const auto path = allowed_path(app);
  co_return host::Json{
      {"allowed_workspaces", path ? read_allowed(*path) : std::vector<std::string>{}},
      {"available", true},
      {"device_name", std::move(device)},
      {"elevation", nullptr},
      {"installed", driver.has_value()},
      {"permissions", std::move(permissions)},
      {"pinned", kDriverVersion},
      {"platform", "linux"},
      {"version", std::move(version)},
  };
}

// Reads the stored list, applies the one change and writes the whole list back. Both a missing
// config folder and a failed write reach the caller as a CommandError; success answers null.
host::Json computer_allow(host::AppHost& app, const host::CommandCall& call) {
  const auto workspace = call.arg<std::string>("workspace");
  const auto on = call.arg<bool>("on");
  const auto path = allowed_path(app);
  if (!path) throw host::CommandError("No config folder");
  const auto written = write_allowed(*path, with_workspace(read_allowed(*path), workspace, on));
  if (!written) throw host::CommandError(written.error().message);
  return nullptr;
}

}  // namespace kiv::computer
