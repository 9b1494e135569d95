/*
 * Locates the driver's file on disk, runs it with `status` and picks the service's socket out of
 * the text it prints. The parsing functions work on plain strings and start no process, while the
 * coroutines do the running and waiting. ensure_daemon is a bounded polling loop around
 * daemon_socket, and device_name is a separate run of another program.
 */
#include "computer/driver.hpp"

#include "host/process.hpp"
#include "host/task.hpp"
#include "host/text.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace kiv::computer {
namespace {

// Anything the file system can describe, links followed; every error counts as absent.
bool path_exists(const std::filesystem::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// A variable that is set but empty gives an empty string, not nullopt, so callers must handle
// both.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::filesystem::path> find_driver(const std::optional<std::string>& home,
                                                 const std::optional<std::string>& path) {
  if (home && !home->empty() && home->front() == '/') {
    auto candidate = std::filesystem::path(*home) / kDriverHomePlace;
    if (path_exists(candidate)) return candidate;
  }
  if (!path) return std::nullopt;
  std::string_view entries = *path;
  // Takes one entry per round; without a further colon, substr yields the whole rest. For
  // "bin::/usr/bin" the first two entries, "bin" and the empty one, are skipped and only /usr/bin
  // is looked into.
  for (;;) {
    const auto colon = entries.find(':');
    const std::string_view entry = entries.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      auto candidate = std::filesystem::path(entry) / kDriverFileName;
      if (path_exists(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    entries.remove_prefix(colon + 1);
  }
}

std::optional<std::filesystem::path> driver_path() { return find_driver(environment("HOME"), environment("PATH")); }

std::optional<std::string> socket_from_status(std::string_view output) {
  if (output.find("is running") == std::string_view::npos) return std::nullopt;
  std::optional<std::string> socket;
  host::LineSplitter lines;
  // Returns false once a socket line has been seen. A bare "socket:" counts too: it leaves an
  // empty string, which is still a value, so ensure_daemon stops asking.
  auto look = [&](std::string&& line) {
    const std::string_view trimmed = host::trim_unicode_whitespace(line);
    if (trimmed.starts_with("socket:")) socket = std::string(host::trim_unicode_whitespace(trimmed.substr(7)));
    return !socket;
  };
  if (lines.feed(output, look)) {
    if (auto last = lines.finish()) look(std::move(*last));
  }
  return socket;
}

std::string version_from_output(std::string_view output) {
  const std::string_view trimmed = host::trim_unicode_whitespace(output);
  constexpr std::string_view kPrefix = "cua-driver ";
  std::string version;
  for (std::size_t at = 0;;) {
    const auto found = trimmed.find(kPrefix, at);
    // When nothing more is found, the huge count is cut to what remains, so the tail is kept.
    // "cua-driver 0.30.4" appends nothing, then "0.30.4". A lone "cua-driver" has no space after
    // it once trimmed and is returned unchanged.
    version.append(trimmed.substr(at, found - at));
    if (found == std::string_view::npos) return version;
    at = found + kPrefix.size();
  }
}

host::Task<std::optional<std::string>> daemon_socket(std::filesystem::path driver, Limits limits) {
  std::vector<std::string> args{"status"};  // named: GCC 12 mishandles a braced list in a co_await
  const host::RunResult status =
      co_await host::run(std::move(driver), std::move(args), limits.query_run, kStatusCapture);
  // A run that failed looks the same to the caller as a service that is not running.
  if (!status.ok) co_return std::nullopt;
  co_return socket_from_status(status.text);
}

host::Task<std::optional<std::string>> ensure_daemon(std::filesystem::path driver, Limits limits) {
  if (auto socket = co_await daemon_socket(driver, limits)) co_return socket;
  // The wait comes before each retry. With the default limits that is up to 11 runs and 10 waits,
  // so about 120 s if every run uses its full 10 s.
  for (int retry = 0; retry < limits.daemon_retries; ++retry) {
    co_await host::sleep_for(limits.daemon_retry_wait);
    if (auto socket = co_await daemon_socket(driver, limits)) co_return socket;
  }
  co_return std::nullopt;
}

host::Task<std::string> device_name() {
  auto program = host::find_program("hostname");
  if (!program) co_return std::string();
  host::SpawnOptions options;
  options.program = std::move(*program);
  options.in = host::Stdio::Null;
  options.err = host::Stdio::Null;  // looked at by nobody
  const host::RunResult result =
      co_await host::run(std::move(options), std::chrono::nanoseconds::max(), kHostnameCapture);
  // The exit status does not matter; only a run that could not be made gives nothing.
  if (!result.ended) co_return std::string();
  co_return std::string(host::trim_unicode_whitespace(result.text));
}

}  // namespace kiv::computer
