// The local server setup: the `kiv-server-setup` command plugin, which runs the product's
// installer, keeps its cleaned output and pairing code, and tells what is installed on disk.
#pragma once

#include "server_setup/progress.hpp"

#include "host/command.hpp"
#include "host/process.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kiv::server_setup {

// The pauses of the waiter that follows a run. Tests shorten them; the program uses these values.
struct Limits {
  std::chrono::milliseconds check_interval{500};  // between two looks at the installer
  std::chrono::milliseconds finish_pause{300};    // after its end, before the run is finished
};

// Counts runs, so output of an earlier run never lands in a later one's record.
using RunId = std::uint64_t;

// The setup's record, shared by its commands and by the tasks of the run they started: the
// installer while it runs and what it has printed.
struct Inner {
  // The installer of the current run while it is held; its output pipes are with the
  // collectors already.
  std::mutex child_lock;
  std::unique_ptr<host::ChildProcess> child;

  std::mutex progress_lock;
  Progress progress;
  RunId run = 0;  // the run that `progress` records
};

// The subsystem's managed state, made once by the shell.
struct SetupState {
  std::shared_ptr<Inner> inner = std::make_shared<Inner>();
};

// The plugin; with other limits for tests.
host::CommandPlugin plugin(Limits limits = {});

}  // namespace kiv::server_setup
