// The local server setup: the `kiv-server-setup` command plugin.
#pragma once

#include "host/command.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kiv::server_setup {

// The record of one installer run, as setup_status reports it.
struct Progress {
  std::vector<std::string> lines;
  std::optional<std::string> code;
  std::optional<int> exit_code;
  bool running = false;
  bool done = false;
  bool ok = false;
};

class InstallerProcess;

struct Inner {
  std::mutex child_lock;
  std::shared_ptr<InstallerProcess> child;
  std::mutex progress_lock;
  Progress progress;
};

struct SetupState {
  std::shared_ptr<Inner> inner = std::make_shared<Inner>();
};

host::CommandPlugin plugin();

}  // namespace kiv::server_setup
