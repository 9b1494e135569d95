// The installer run: how the installer process is made, and the tasks that read its output and
// follow it until it ends.
#pragma once

#include "server_setup/server_setup.hpp"

#include "host/app.hpp"
#include "host/private_directory.hpp"
#include "host/process.hpp"
#include "host/task.hpp"

#include "base/result.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kiv::server_setup {

// The read size of a collector.
inline constexpr std::size_t kReadBufferSize = 8192;

// The installer process, not started yet: /bin/sh fetches `<base>/install.sh` over HTTPS only
// (redirects too, the certificate verified) into `script` and, only when the whole of it came,
// runs it with /bin/sh. Standard input is the null device, the two outputs are pipes, KIV_AUTO
// and NO_COLOR are "1", and it leads a process group of its own.
host::SpawnOptions installer_command(std::string_view web_client_base, const std::filesystem::path& script);

// `text` as one word of a shell command line.
std::string shell_quote(std::string_view text);

// The installer of a run, started, with the directory its script is saved in.
struct StartedInstaller {
  std::unique_ptr<host::ChildProcess> process;
  host::PrivateDirectory script_dir;
};
Result<StartedInstaller> start_installer(std::string_view web_client_base);

// Reads one output stream of run `run` to its end, adding each cleaned line to the record while
// that run is the current one. Lines are cut as OutputLines cuts them: bytes that are not UTF-8
// are shown as U+FFFD, and only the start of a very long line is kept.
host::Task<void> collect(host::Fd stream, std::shared_ptr<Inner> inner, RunId run);

// Follows the installer of the current run until it ends or is taken away by a cancel, then
// finishes the run in the record. The script's directory goes with it.
host::Task<void> waiter_task(std::shared_ptr<Inner> inner, Limits limits, host::PrivateDirectory script_dir);

// setup_start's work: starts a run unless one is under way. Throws a CommandError with the
// system's text when the installer cannot be started.
void start_run(const host::AppHost& app, const std::shared_ptr<Inner>& inner, std::string_view web_client_base,
               Limits limits);

// setup_cancel's work: ends the held installer, its whole process group, and every process
// still descended from it.
void cancel_run(Inner& inner);

}  // namespace kiv::server_setup
