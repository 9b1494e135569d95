// The permission catalogue (Parts 2.103, 2.105, 2.106, 2.107): 25 manifests, 463 permissions,
// made from each group's command list and default-set member list by the identifier rule.
#pragma once

#include "base/result.hpp"
#include "config/permissions/records.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kiv::config {

// The identifier rule: `allow-`/`deny-` and the command with every `_` turned into `-`.
std::string allow_identifier(std::string_view command);
std::string deny_identifier(std::string_view command);

// The whole catalogue. Built from constants; cannot fail.
ManifestTable build_manifest_table();

// The plugin name under which the commands of a manifest are invoked: the manifest name with
// a leading "core:" dropped (`core:window` -> `window`).
std::string_view plugin_of_manifest(std::string_view manifest_name);

// One command that a permission or set stands for.
struct CommandRef {
  std::string plugin;
  std::string command;
  std::string invoke_key() const { return "plugin:" + plugin + "|" + command; }
  friend bool operator==(const CommandRef&, const CommandRef&) = default;
};

// The commands allowed by a qualified reference (`core:app:allow-version`, `core:default`,
// `kiv-callout:default`), sets expanded recursively, in member order, each command once.
// Fails on a reference that names no manifest, permission or set.
Result<std::vector<CommandRef>> expand_reference(const ManifestTable& table, std::string_view reference);

}  // namespace kiv::config
