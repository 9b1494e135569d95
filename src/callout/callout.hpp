// The desktop callout: the `kiv-callout` command plugin and its window.
#pragma once

#include "host/command.hpp"
#include "host/json.hpp"

#include <mutex>
#include <optional>
#include <string>

namespace kiv::callout {

// The window that asked for the callout now held, and that callout.
struct Inner {
  std::optional<std::string> origin;
  std::optional<host::Json> current;
};

struct CalloutState {
  std::mutex lock;
  Inner inner;
};

host::CommandPlugin plugin();

}  // namespace kiv::callout
