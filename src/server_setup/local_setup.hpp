// What is installed and paired on disk: the command-line component `.local/bin/kiv` and its
// configuration `.kiv/config.json` under the home directory. Looked at afresh on every call.
#pragma once

#include "host/json.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::server_setup {

// The largest configuration file read, in bytes; a larger one counts as absent. The component
// writes a few ids there, and a call must not read or hold a huge file.
inline constexpr std::size_t kConfigByteLimit = 1024 * 1024;

struct LocalSetup {
  bool installed = false;
  std::optional<std::string> machine_id;
  bool paired = false;
  std::optional<std::string> workspace_id;
  bool operator==(const LocalSetup&) const = default;
};

// HOME when it is set (even empty), else USERPROFILE when that is set, else nothing.
std::optional<std::string> home_directory();

// `relative` under `home`: joined with '/', except after an empty home or one that ends in '/'.
std::string under_home(std::string_view home, std::string_view relative);

// Reads the state under `home`; without a home nothing is installed or paired. Never fails: a
// configuration that cannot be read, is larger than kConfigByteLimit or is not a JSON object of
// UTF-8 text counts as absent. It reads files and may block on a slow file system: never call
// it on the UI thread.
LocalSetup read_local_setup(const std::optional<std::string>& home);

// {"installed":…,"machine_id":…,"paired":…,"workspace_id":…}
host::Json local_setup_json(const LocalSetup& setup);

}  // namespace kiv::server_setup
