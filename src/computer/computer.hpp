// The computer-use bridge: the `kiv-computer` command plugin, through which the web client
// finds, installs and checks on the outside computer-use driver `cua-driver`, drives this
// desktop through allow-listed tool calls on named driver sessions, and keeps the list of
// workspaces allowed to use the computer.
#pragma once

#include "host/async_mutex.hpp"
#include "host/command.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace kiv::computer {

using namespace std::chrono_literals;

// Every time limit of the bridge, and the bound on a driver's line. Tests shorten them; the
// program uses these values.
struct Limits {
  // A `--version` or `status` run of the driver.
  std::chrono::nanoseconds query_run = 10s;
  // After the first `status` run, how many more `ensure_daemon` makes and the wait before each.
  int daemon_retries = 10;
  std::chrono::nanoseconds daemon_retry_wait = 1s;
  std::chrono::nanoseconds install_run = 600s;
  std::chrono::nanoseconds autostart_run = 300s;
  std::chrono::nanoseconds stop_run = 20s;
  // Opening a driver session: the answer to `initialize`.
  std::chrono::nanoseconds handshake = 20s;
  // A tool call: the default, and the range a page's `timeoutMs` is held to.
  std::chrono::milliseconds tool_call_default = 60000ms;
  std::chrono::milliseconds tool_call_min = 1000ms;
  std::chrono::milliseconds tool_call_max = 115000ms;
  // A session unused this long is ended at the next call.
  std::chrono::nanoseconds session_idle = 1200s;
  // The longest line of a driver's output that is kept and read as an answer. The largest real
  // answer is a screenshot: an 8K screen (7680 x 4320) at three bytes a pixel, stored without
  // any compression, is 126.6 MiB in Base64, and a PNG of a real screen is a fraction of that.
  std::size_t answer_line_max = std::size_t{128} << 20;
};

struct Options {
  // Scheme and host of the driver's vendor, no trailing slash: the install script comes from
  // there.
  std::string driver_vendor_base;
};

class Session;
class Opening;

// The bridge's managed state: the open driver sessions by the id the web client gave them, and
// the sessions being opened. The lock is held only for a look or a change, never across an
// opening, so a call on an open session never waits for another session to open.
struct ComputerState {
  host::AsyncMutex lock;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions;
  std::unordered_map<std::string, std::shared_ptr<Opening>> openings;
};

// The plugin; its setup hook adds ComputerState. Tests give other limits.
host::CommandPlugin plugin(Options options, Limits limits = {});

}  // namespace kiv::computer
