// The records of the permission data: the manifest catalogue and the command
// grants with their scopes.
#pragma once

#include "config/permissions/label_glob.hpp"
#include "config/permissions/origin_pattern.hpp"
#include "host/json.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kiv::config {

// null, boolean, number, text, list or key-ordered map (nlohmann's objects keep keys sorted).
using ScopeValue = kiv::host::Json;

struct ManifestPermission {
  std::optional<std::uint64_t> version;
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::optional<std::vector<ScopeValue>> scope_allow;
  std::optional<std::vector<ScopeValue>> scope_deny;
  std::optional<std::vector<std::string>> platforms;
};

struct ManifestPermissionSet {
  std::string identifier;
  std::string description;
  // Bare identifiers of the same manifest, or "manifest:identifier"; in stored order.
  std::vector<std::string> members;
};

struct PluginManifest {
  std::optional<ManifestPermissionSet> default_set;
  std::map<std::string, ManifestPermission, std::less<>> permissions;
  std::map<std::string, ManifestPermissionSet, std::less<>> permission_sets;
  std::optional<kiv::host::Json> global_scope_schema;
};

// Manifest name to manifest, in byte order of the name.
using ManifestTable = std::map<std::string, PluginManifest, std::less<>>;

struct GrantScope {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;
};

struct CommandGrant {
  enum class Context { Local, Remote };
  Context context = Context::Local;
  // Present exactly when context is Remote.
  std::optional<OriginPattern> origin;
  // Sorted by their text in byte order.
  std::vector<LabelGlob> window_patterns;
  std::vector<LabelGlob> webview_patterns;
  std::optional<std::uint64_t> scope_id;
};

// Invoke key to its grants, in byte order of the key.
using GrantTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;
using ScopeTable = std::map<std::uint64_t, GrantScope>;
using PluginScopeTable = std::map<std::string, GrantScope, std::less<>>;

}  // namespace kiv::config
