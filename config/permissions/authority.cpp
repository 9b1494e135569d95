/*
 * Decides whether a page may run a command by matching its key, window labels and origin against
 * the grant table. One private visitor does the matching, both for the full list of grants and for
 * the host's admission decision, so the two cannot disagree on what matches. The builder expands
 * the grants from the manifests and checks their scope references before it hands all tables to
 * the authority.
 */
#include "config/permissions/authority.hpp"

#include "config/permissions/grants.hpp"
#include "config/permissions/manifests.hpp"
#include "config/settings.hpp"

#include <string>

namespace kiv::config {
namespace {

bool any_matches(const std::vector<LabelGlob>& patterns, std::string_view label) {
  for (const LabelGlob& pattern : patterns) {
    if (pattern.matches(label)) return true;
  }
  return false;
}

bool context_matches(const CommandGrant& grant, const kiv::host::CallOrigin& origin) {
  if (grant.context == CommandGrant::Context::Local) return origin.is_local();
  // A Remote grant without an origin pattern matches nothing, so a missing pattern never widens
  // access.
  return !origin.is_local() && grant.origin && grant.origin->matches(origin.url);
}

kiv::host::CallScope to_call_scope(const GrantScope& scope) {
  kiv::host::CallScope out;
  for (const ScopeValue& value : scope.allow) out.allow.push_back(value);
  for (const ScopeValue& value : scope.deny) out.deny.push_back(value);
  return out;
}

}  // namespace

CommandAuthority::CommandAuthority(ManifestTable manifests, GrantTable grants, GrantTable denials, ScopeTable scopes,
                                   PluginScopeTable plugin_scopes, bool check_local_app_commands)
    : manifests_(std::move(manifests)),
      grants_(std::move(grants)),
      denials_(std::move(denials)),
      scopes_(std::move(scopes)),
      plugin_scopes_(std::move(plugin_scopes)),
      check_local_app_commands_(check_local_app_commands) {
  // Reads the member scopes_, because the parameter of nearly the same name has already been moved
  // from at this point.
  for (const auto& [id, scope] : scopes_) call_scopes_.emplace(id, to_call_scope(scope));
}

template <class Visit>
void CommandAuthority::visit_matches(std::string_view invoke_key, std::string_view window_label,
                                     std::string_view webview_label, const kiv::host::CallOrigin& origin,
                                     Visit&& visit) const {
  // Denials come first and ignore window and origin: a denied key visits no grant, just like an
  // unknown one.
  if (!denials_.empty() && denials_.find(invoke_key) != denials_.end()) return;
  auto entry = grants_.find(invoke_key);
  if (entry == grants_.end()) return;
  for (const CommandGrant& grant : entry->second) {
    if (!context_matches(grant, origin)) continue;
    // One matching label is enough, and a grant that matches on both is still visited only once.
    if (any_matches(grant.webview_patterns, webview_label) || any_matches(grant.window_patterns, window_label)) {
      visit(grant);
    }
  }
}

std::optional<std::vector<CommandGrant>> CommandAuthority::resolve_grants(std::string_view invoke_key,
                                                                          std::string_view window_label,
                                                                          std::string_view webview_label,
                                                                          const kiv::host::CallOrigin& origin) const {
  std::vector<CommandGrant> matched;
  visit_matches(invoke_key, window_label, webview_label, origin,
                [&](const CommandGrant& grant) { matched.push_back(grant); });
  if (matched.empty()) return std::nullopt;
  return matched;
}

kiv::host::Admission CommandAuthority::admit(const kiv::host::AdmissionRequest& request) const {
  kiv::host::Admission admission;
  visit_matches(request.key.text(), request.window_label, request.webview_label, request.origin,
                [&](const CommandGrant& grant) {
                  // Counted before the scope lookup, so a grant without a scope counts too and the
                  // scope list can be shorter than the count. A key in both grant classes, called
                  // by a local page in window "main", matches two Local grants and gives a count
                  // of 2.
                  ++admission.matched_grants;
                  if (grant.scope_id) {
                    if (auto scope = call_scopes_.find(*grant.scope_id); scope != call_scopes_.end()) {
                      admission.scopes.push_back(scope->second);
                    }
                  }
                });
  // A plugin command or a remote page always makes the call checked; the flag matters only for
  // app-level commands from local pages. With the flag off, such a command is admitted with zero
  // matched grants.
  bool checked = request.key.is_plugin() || !request.origin.is_local() || check_local_app_commands_;
  if (checked && admission.matched_grants == 0) return kiv::host::Admission::refused();
  admission.admitted = true;
  return admission;
}

Result<CommandAuthority> build_command_authority(std::string_view web_client_base) {
  ManifestTable manifests = build_manifest_table();
  auto grants = build_grant_table(manifests, web_client_base);
  if (!grants) return std::unexpected(grants.error());
  ScopeTable scopes;
  scopes.emplace(kOpenUrlScopeId, open_url_scope());
  // Checks every scope id while the table is being built, because admit passes silently over an id
  // it cannot find. This has to run before the grants are moved into the authority below.
  for (const auto& [key, list] : *grants) {
    for (const CommandGrant& grant : list) {
      if (grant.scope_id && !scopes.contains(*grant.scope_id)) {
        return fail("the grant of " + key + " names scope " + std::to_string(*grant.scope_id) +
                    ", which does not exist");
      }
    }
  }
  return CommandAuthority(std::move(manifests), std::move(grants).value(), GrantTable{}, std::move(scopes),
                          PluginScopeTable{}, false);
}

Result<CommandAuthority> build_shipped_command_authority() { return build_command_authority(settings::kWebClientBase); }

}  // namespace kiv::config
