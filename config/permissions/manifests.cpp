/*
 * Builds the permission catalogue from compact constant rows and resolves a qualified reference to
 * the commands it allows. build_manifest_table splits each row into words, makes an allow and a
 * deny permission for each command, and then patches in the one permission that has no command.
 * expand_reference runs an Expander over such a table: add splits the reference, add_in looks the
 * name up in one manifest, and add_set goes back through both for its members. The results, the
 * keys already seen and the error text live in the Expander, so it serves a single expansion.
 */
#include "config/permissions/manifests.hpp"

#include <algorithm>
#include <set>

namespace kiv::config {
namespace {

// One manifest as shipped: its commands (space-separated, byte order) and
// the members of its default set (space-separated, stored order). Every permission follows
// from the commands by the identifier rule; the one exception (`allow-default-urls` of
// `opener`) is added by build_manifest_table.
struct ManifestSource {
  // Becomes the table key. A leading "core:" stays in the key and is dropped only when an invoke
  // key is made.
  std::string_view name;
  // May be empty: the `core` row has no commands, so it gets a default set but no permissions.
  std::string_view commands;
  // A bare word is looked up in the same manifest; a word with a colon is a full reference into
  // any manifest.
  std::string_view default_members;
};

// Row order does not matter, because the table is keyed by name, but a repeated name would replace
// the earlier row whole. The order of default members does matter: expansion returns commands in
// that order. A misspelt member is not noticed while the table is built; it fails only when its
// set is expanded.
constexpr ManifestSource kManifestSources[] = {
    // Framework core: app, event, image, menu, path, resources, tray
    {"core", "",
     "core:path:default core:event:default core:window:default core:webview:default core:app:default "
     "core:image:default core:resources:default core:menu:default core:tray:default"},
    {"core:app",
     "app_hide app_show bundle_type default_window_icon fetch_data_store_identifiers framework_version identifier "
     "name register_listener remove_data_store remove_listener set_app_theme set_dock_visibility "
     "supports_multiple_windows version",
     "allow-version allow-name allow-framework-version allow-identifier allow-bundle-type allow-register-listener "
     "allow-remove-listener allow-supports-multiple-windows"},
    {"core:event", "emit emit_to listen unlisten", "allow-listen allow-unlisten allow-emit allow-emit-to"},
    {"core:image", "from_bytes from_path new rgba size",
     "allow-new allow-from-bytes allow-from-path allow-rgba allow-size"},
    {"core:menu",
     "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
     "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu set_as_windows_menu_for_nsapp "
     "set_checked set_enabled set_icon set_text text",
     "allow-new allow-append allow-prepend allow-insert allow-remove allow-remove-at allow-items allow-get "
     "allow-popup allow-create-default allow-set-as-app-menu allow-set-as-window-menu allow-text allow-set-text "
     "allow-is-enabled allow-set-enabled allow-set-accelerator allow-set-as-windows-menu-for-nsapp "
     "allow-set-as-help-menu-for-nsapp allow-is-checked allow-set-checked allow-set-icon"},
    {"core:path", "basename dirname extname is_absolute join normalize resolve resolve_directory",
     "allow-resolve-directory allow-resolve allow-normalize allow-join allow-dirname allow-extname "
     "allow-basename allow-is-absolute"},
    {"core:resources", "close", "allow-close"},
    {"core:tray",
     "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
     "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible",
     "allow-new allow-get-by-id allow-remove-by-id allow-set-icon allow-set-menu allow-set-tooltip allow-set-title "
     "allow-set-visible allow-set-temp-dir-path allow-set-icon-as-template allow-set-icon-with-as-template "
     "allow-set-show-menu-on-left-click"},
    // Framework core: webview, window
    {"core:webview",
     "clear_all_browsing_data create_webview create_webview_window get_all_webviews internal_toggle_devtools "
     "print reparent set_webview_auto_resize set_webview_background_color set_webview_focus "
     "set_webview_position set_webview_size set_webview_zoom webview_close webview_hide webview_position "
     "webview_show webview_size",
     "allow-get-all-webviews allow-webview-position allow-webview-size allow-internal-toggle-devtools"},
    {"core:window",
     "activity_name available_monitors center close create current_monitor cursor_position destroy "
     "get_all_windows hide inner_position inner_size internal_toggle_maximize is_always_on_top is_closable "
     "is_decorated is_enabled is_focused is_fullscreen is_maximizable is_maximized is_minimizable is_minimized "
     "is_resizable is_visible maximize minimize monitor_from_point outer_position outer_size primary_monitor "
     "request_user_attention scale_factor scene_identifier set_always_on_bottom set_always_on_top "
     "set_background_color set_badge_count set_badge_label set_closable set_content_protected set_cursor_grab "
     "set_cursor_icon set_cursor_position set_cursor_visible set_decorations set_effects set_enabled set_focus "
     "set_focusable set_fullscreen set_icon set_ignore_cursor_events set_max_size set_maximizable set_min_size "
     "set_minimizable set_overlay_icon set_position set_progress_bar set_resizable set_shadow "
     "set_simple_fullscreen set_size set_size_constraints set_skip_taskbar set_theme set_title "
     "set_title_bar_style set_visible_on_all_workspaces show start_dragging start_resize_dragging theme title "
     "toggle_maximize unmaximize unminimize",
     "allow-get-all-windows allow-scale-factor allow-inner-position allow-outer-position allow-inner-size "
     "allow-outer-size allow-is-fullscreen allow-is-minimized allow-is-maximized allow-is-focused "
     "allow-is-decorated allow-is-resizable allow-is-maximizable allow-is-minimizable allow-is-closable "
     "allow-is-visible allow-is-enabled allow-title allow-current-monitor allow-primary-monitor "
     "allow-monitor-from-point allow-available-monitors allow-cursor-position allow-theme allow-is-always-on-top "
     "allow-activity-name allow-scene-identifier allow-internal-toggle-maximize"},
    // Framework plugins
    {"deep-link", "get_current is_registered register unregister", "allow-get-current"},
    {"global-shortcut", "is_registered register register_all unregister unregister_all", ""},
    // The program's own command plugins
    {"kiv-callout", "callout_answer callout_hide callout_open callout_pending callout_reply callout_show",
     "allow-callout-show allow-callout-hide allow-callout-pending allow-callout-answer allow-callout-reply "
     "allow-callout-open"},
    {"kiv-computer",
     "computer_allow computer_allow_admin computer_call computer_grant computer_install computer_restart_driver "
     "computer_status computer_stop",
     "allow-computer-status allow-computer-install allow-computer-grant allow-computer-restart-driver "
     "allow-computer-allow-admin allow-computer-call allow-computer-stop allow-computer-allow"},
    {"kiv-dictation", "dictation_available dictation_start dictation_stop",
     "allow-dictation-available allow-dictation-start allow-dictation-stop"},
    {"kiv-downloads", "download_location open_download reveal_downloads",
     "allow-download-location allow-reveal-downloads allow-open-download"},
    {"kiv-exitnode", "exit_available exit_close exit_open exit_reset exit_write",
     "allow-exit-available allow-exit-open allow-exit-write allow-exit-close allow-exit-reset"},
    {"kiv-notify", "notify", "allow-notify"},
    {"kiv-server-setup", "setup_available setup_cancel setup_local setup_start setup_status",
     "allow-setup-available allow-setup-local allow-setup-start allow-setup-status allow-setup-cancel"},
    {"kiv-window", "new_window quick_live_done", "allow-new-window allow-quick-live-done"},
    // Framework plugins
    {"log", "log", "allow-log"},
    {"notification",
     "batch cancel check_permissions create_channel delete_channel get_active get_pending is_permission_granted "
     "list_channels notify permission_state register_action_types register_listener remove_active "
     "request_permission show",
     "allow-is-permission-granted allow-request-permission allow-notify allow-register-action-types "
     "allow-register-listener allow-cancel allow-get-pending allow-remove-active allow-get-active "
     "allow-check-permissions allow-show allow-batch allow-list-channels allow-delete-channel "
     "allow-create-channel allow-permission-state"},
    {"opener", "open_path open_url reveal_item_in_dir", "allow-open-url allow-reveal-item-in-dir allow-default-urls"},
    {"process", "exit restart", "allow-exit allow-restart"},
    {"updater", "check download download_and_install install",
     "allow-check allow-download allow-install allow-download-and-install"},
};

// The exception to the rule: scope entries only.
constexpr std::string_view kDefaultUrlsScope[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// Copies each word into its own string. Runs of spaces yield no empty words, so "a  b" gives "a"
// and "b", and an empty text gives an empty list.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find(' ', pos);
    // The last word has no space after it; taking the text's size as its end puts pos past the
    // end, which stops the loop.
    if (end == std::string_view::npos) end = text.size();
    if (end > pos) out.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// The change cannot be undone: `a_b` and `a-b` both give `a-b`. That is why a permission stores
// the command in its original spelling beside the identifier.
std::string hyphenate(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Holds the table by reference, so the table must outlive it. Each path that starts a failure
// writes error before returning false, and callers pass the false up untouched.
struct Expander {
  const ManifestTable& table;
  std::vector<CommandRef> out;
  std::set<std::string> seen_keys;
  std::string error;

  // Reads only commands_allowed. A deny permission, or one that holds only a scope, therefore adds
  // nothing and still succeeds: `opener:default` yields open_url and reveal_item_in_dir, and
  // nothing for `allow-default-urls`.
  bool add_permission(std::string_view manifest_name, const ManifestPermission& permission) {
    for (const auto& command : permission.commands_allowed) {
      CommandRef ref{std::string(plugin_of_manifest(manifest_name)), command};
      // insert reports true only for a new key, so a command reached through several sets keeps
      // its first position.
      if (seen_keys.insert(ref.invoke_key()).second) out.push_back(std::move(ref));
    }
    return true;
  }

  bool add_set(std::string_view manifest_name, const ManifestPermissionSet& set, int depth) {
    // The only guard against a set that contains itself. The reference starts at depth 0 and each
    // member adds one, so sets at depths 0 to 8 expand and a cycle ends with an error at depth 9.
    // `core:default` needs just two levels of sets: itself at 0 and `core:app:default` at 1.
    if (depth > 8) {
      error = "permission sets nest too deep at " + std::string(manifest_name) + ":" + set.identifier;
      return false;
    }
    for (const auto& member : set.members) {
      // In `core:default` the member `core:path:default` has a colon and is split again by add; in
      // `core:path` the member `allow-join` has none and stays in that manifest.
      bool ok =
          member.find(':') != std::string::npos ? add(member, depth + 1) : add_in(manifest_name, member, depth + 1);
      if (!ok) return false;
    }
    return true;
  }

  // The name is tried as the default set, then as another set, then as a permission, so a set
  // hides a permission of the same name.
  bool add_in(std::string_view manifest_name, std::string_view identifier, int depth) {
    auto manifest = table.find(manifest_name);
    if (manifest == table.end()) {
      error = "no manifest named \"" + std::string(manifest_name) + "\"";
      return false;
    }
    const PluginManifest& m = manifest->second;
    if (m.default_set && m.default_set->identifier == identifier) return add_set(manifest_name, *m.default_set, depth);
    // build_manifest_table leaves permission_sets empty; this lookup matters for tables filled in
    // some other way.
    if (auto set = m.permission_sets.find(identifier); set != m.permission_sets.end()) {
      return add_set(manifest_name, set->second, depth);
    }
    if (auto permission = m.permissions.find(identifier); permission != m.permissions.end()) {
      return add_permission(manifest_name, permission->second);
    }
    error =
        "manifest \"" + std::string(manifest_name) + "\" has no permission or set \"" + std::string(identifier) + "\"";
    return false;
  }

  bool add(std::string_view reference, int depth) {
    // Manifest names may hold a colon themselves, so the last one separates:
    // `core:app:allow-version` splits into `core:app` and `allow-version`. An identifier can
    // therefore never contain a colon.
    std::size_t colon = reference.rfind(':');
    if (colon == std::string_view::npos) {
      error = "permission reference \"" + std::string(reference) + "\" names no manifest";
      return false;
    }
    return add_in(reference.substr(0, colon), reference.substr(colon + 1), depth);
  }
};

}  // namespace

std::string allow_identifier(std::string_view command) { return "allow-" + hyphenate(command); }
std::string deny_identifier(std::string_view command) { return "deny-" + hyphenate(command); }

// The result is a view into the argument, so it is valid only as long as the caller's text.
std::string_view plugin_of_manifest(std::string_view manifest_name) {
  constexpr std::string_view kCore = "core:";
  // substr shortens to what is there, so names shorter than the prefix simply do not match. The
  // manifest `core` has no colon and stays as it is.
  if (manifest_name.substr(0, kCore.size()) == kCore) manifest_name.remove_prefix(kCore.size());
  return manifest_name;
}

ManifestTable build_manifest_table() {
  ManifestTable table;
  for (const ManifestSource& source : kManifestSources) {
    PluginManifest manifest;
    for (const std::string& command : words(source.commands)) {
      ManifestPermission allow;
      allow.identifier = allow_identifier(command);
      // The underscore form is kept because the invoke key is made from it: `core:event` with
      // `emit_to` gives "plugin:event|emit_to".
      allow.commands_allowed = {command};
      ManifestPermission deny;
      deny.identifier = deny_identifier(command);
      deny.commands_denied = {command};
      // The key is read from the record that is being moved. That works because the map's pair
      // initialises its key before its value takes the record over.
      manifest.permissions.insert_or_assign(allow.identifier, std::move(allow));
      manifest.permissions.insert_or_assign(deny.identifier, std::move(deny));
    }
    // Set even when the row lists no members, so `global-shortcut:default` expands to an empty
    // list instead of failing as unknown.
    manifest.default_set = ManifestPermissionSet{"default", "", words(source.default_members)};
    table.insert_or_assign(std::string(source.name), std::move(manifest));
  }
  // This permission has no commands on either side; it carries only the URLs that the scope
  // allows.
  ManifestPermission default_urls;
  default_urls.identifier = "allow-default-urls";
  // Engages the optional with an empty list first; push_back below needs a list to exist.
  default_urls.scope_allow.emplace();
  for (std::string_view url : kDefaultUrlsScope) {
    // The nested braces make an object with one member, such as {"url": "mailto:*"}.
    default_urls.scope_allow->push_back(ScopeValue{{"url", std::string(url)}});
  }
  // Must follow the loop, which would otherwise overwrite the manifest. The default set of
  // `opener` names this permission, so without it `opener:default` would fail to expand. at()
  // throws if the `opener` row is gone.
  table.at("opener").permissions.insert_or_assign(default_urls.identifier, std::move(default_urls));
  return table;
}

// For example, `core:resources:default` finds the default set, its member `allow-close` finds the
// permission, and the result is one command with the key "plugin:resources|close".
Result<std::vector<CommandRef>> expand_reference(const ManifestTable& table, std::string_view reference) {
  Expander expander{table, {}, {}, {}};
  // Commands gathered before a failure are dropped; the caller gets only the error.
  if (!expander.add(reference, 0)) return fail(expander.error);
  // out is a member, not a local variable, so without std::move it would be copied.
  return std::move(expander.out);
}

}  // namespace kiv::config
