// The commands of the `kiv-computer` plugin, and the pure helpers they are made of.
#pragma once

#include "base/result.hpp"
#include "computer/computer.hpp"
#include "host/app.hpp"
#include "host/json.hpp"
#include "host/process.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::computer {

// The tools a page may call, in the driver's own names.
bool is_allowed_tool(std::string_view tool);
// The time limit of a tool call: the default without `timeout_ms`, else held to the range.
std::chrono::milliseconds tool_call_limit(std::optional<std::uint64_t> timeout_ms, const Limits& limits);
// What a driver's answer to a tool call gives the page: its `result` (null without one), or the
// failure text when it carries an `error`.
Result<host::Json> tool_call_outcome(host::Json answer);

// The last 12 lines of `text`, joined by line feeds.
inline constexpr std::size_t kAnswerTail = 12;
std::string last_lines(std::string_view text);
// What is kept of the install script's output: enough for last_lines of the whole, as long as
// none of those lines is longer than 64 KiB.
inline constexpr auto kInstallCapture = host::OutputCapture::last_lines(kAnswerTail, 64 * 1024);
// The shell command that fetches the driver's install script from `vendor_base` over HTTPS into
// the file named by its first argument and, only when that worked, runs it.
std::string install_command(std::string_view vendor_base);

// Where `computer-use.json` lives; none without a configuration folder.
std::optional<std::filesystem::path> allowed_path(const host::AppHost& app);

host::Task<host::Json> computer_status(host::AppHost app, Limits limits);
host::Task<host::Json> computer_install(std::string vendor_base, Limits limits);
host::Task<host::Json> computer_grant(Limits limits);
host::Task<host::Json> computer_restart_driver(Limits limits);
host::Task<host::Json> computer_allow_admin(host::AppHost app, Limits limits);
host::Task<host::Json> computer_call(host::AppHost app, host::CommandCall call, Limits limits);
host::Task<host::Json> computer_stop(host::AppHost app);
host::Json computer_allow(host::AppHost& app, const host::CommandCall& call);

}  // namespace kiv::computer
