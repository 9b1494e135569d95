// The CommandAuthority: decides, before any handler runs, whether a page call may
// run, from the calling window's label and the calling page's origin. Built once from the
// shipped data and immutable afterwards, so it may be read from any thread without a lock.
#pragma once

#include "base/result.hpp"
#include "config/permissions/records.hpp"
#include "host/admission.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace kiv::config {

class CommandAuthority {
 public:
  // Takes ownership of all six; does not fail.
  CommandAuthority(ManifestTable manifests, GrantTable grants, GrantTable denials, ScopeTable scopes,
                   PluginScopeTable plugin_scopes, bool check_local_app_commands);

  // The grants of `invoke_key` whose context matches `origin` and whose web-view patterns
  // match `webview_label` or window patterns match `window_label`: copies in stored order, or
  // none when no grant matches (or the key is denied or unknown).
  std::optional<std::vector<CommandGrant>> resolve_grants(std::string_view invoke_key, std::string_view window_label,
                                                          std::string_view webview_label,
                                                          const kiv::host::CallOrigin& origin) const;

  // The admission decision, in the form of the host's
  // admission hook: a plugin command needs a matching grant; an app-level command needs one
  // only from a Remote page (or when check_local_app_commands). An admitted call carries the
  // number of matched grants and, in grant order, the scope each matched grant names.
  kiv::host::Admission admit(const kiv::host::AdmissionRequest& request) const;

  const ManifestTable& manifests() const { return manifests_; }
  const GrantTable& grants() const { return grants_; }
  const GrantTable& denials() const { return denials_; }
  const ScopeTable& scopes() const { return scopes_; }
  const PluginScopeTable& plugin_scopes() const { return plugin_scopes_; }
  bool check_local_app_commands() const { return check_local_app_commands_; }

 private:
  template <class Visit>
  void visit_matches(std::string_view invoke_key, std::string_view window_label, std::string_view webview_label,
                     const kiv::host::CallOrigin& origin, Visit&& visit) const;

  ManifestTable manifests_;
  GrantTable grants_;
  GrantTable denials_;
  ScopeTable scopes_;
  PluginScopeTable plugin_scopes_;
  bool check_local_app_commands_ = false;
  // Each scope as the host hands it to a command, made once at construction.
  std::map<std::uint64_t, kiv::host::CallScope> call_scopes_;
};

// Builds the whole authority for the given web-client base (the text of KIV_WEB_CLIENT_BASE):
// manifest table, grant table, scope 1, no denials, no plugin scopes, app-level commands from
// local pages unchecked. Fails with a text when a pattern does not compile; start-up then
// ends with status 101.
Result<CommandAuthority> build_command_authority(std::string_view web_client_base);

// The same for the base compiled into this build (settings::kWebClientBase).
Result<CommandAuthority> build_shipped_command_authority();

}  // namespace kiv::config
