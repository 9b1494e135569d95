// The computer-use bridge: the `kiv-computer` command plugin.
#pragma once

#include "host/command.hpp"
#include "host/runtime.hpp"

#include <map>
#include <memory>
#include <string>

namespace kiv::computer {

class DriverSession;

// Driver sessions by session id, behind an awaitable lock.
struct ComputerState {
  host::AsyncMutex lock;
  std::map<std::string, std::shared_ptr<DriverSession>> sessions;
};

// The plugin; its setup hook adds ComputerState when the application is built.
host::CommandPlugin plugin();

}  // namespace kiv::computer
