// Who may call what: the admission rule over the shipped grants.
#include "config/permissions/authority.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kiv::config {
namespace {

using kiv::host::AdmissionRequest;
using kiv::host::CallOrigin;
using kiv::host::InvokeKey;

constexpr const char* kBase = "https://kiv.example";
constexpr const char* kStaging = "https://staging.kiv.example";
constexpr const char* kPageOrigin = "kivapp://localhost";

const CommandAuthority& authority() {
  static const CommandAuthority instance = [] {
    auto built = build_command_authority(kBase);
    if (!built) throw std::runtime_error(built.error().message);
    return std::move(built).value();
  }();
  return instance;
}

CallOrigin local() { return CallOrigin::local(kPageOrigin); }
CallOrigin remote(std::string url) { return CallOrigin::remote(std::move(url)); }

// The 72 keys the remote web client may call, typed from Parts 2.104, 2.108 and 2.109.
const std::set<std::string>& remote_web_client_keys() {
  static const std::set<std::string> keys = {
      // The eight own plugins, 33 keys
      "plugin:kiv-callout|callout_answer",
      "plugin:kiv-callout|callout_hide",
      "plugin:kiv-callout|callout_open",
      "plugin:kiv-callout|callout_pending",
      "plugin:kiv-callout|callout_reply",
      "plugin:kiv-callout|callout_show",
      "plugin:kiv-computer|computer_allow",
      "plugin:kiv-computer|computer_allow_admin",
      "plugin:kiv-computer|computer_call",
      "plugin:kiv-computer|computer_grant",
      "plugin:kiv-computer|computer_install",
      "plugin:kiv-computer|computer_restart_driver",
      "plugin:kiv-computer|computer_status",
      "plugin:kiv-computer|computer_stop",
      "plugin:kiv-dictation|dictation_available",
      "plugin:kiv-dictation|dictation_start",
      "plugin:kiv-dictation|dictation_stop",
      "plugin:kiv-downloads|download_location",
      "plugin:kiv-downloads|open_download",
      "plugin:kiv-downloads|reveal_downloads",
      "plugin:kiv-exitnode|exit_available",
      "plugin:kiv-exitnode|exit_close",
      "plugin:kiv-exitnode|exit_open",
      "plugin:kiv-exitnode|exit_reset",
      "plugin:kiv-exitnode|exit_write",
      "plugin:kiv-notify|notify",
      "plugin:kiv-server-setup|setup_available",
      "plugin:kiv-server-setup|setup_cancel",
      "plugin:kiv-server-setup|setup_local",
      "plugin:kiv-server-setup|setup_start",
      "plugin:kiv-server-setup|setup_status",
      "plugin:kiv-window|new_window",
      "plugin:kiv-window|quick_live_done",
      // Framework commands for the web client (core and framework plugins): 23 keys
      "plugin:app|version",
      "plugin:event|emit",
      "plugin:event|emit_to",
      "plugin:event|listen",
      "plugin:event|unlisten",
      "plugin:notification|batch",
      "plugin:notification|cancel",
      "plugin:notification|check_permissions",
      "plugin:notification|create_channel",
      "plugin:notification|delete_channel",
      "plugin:notification|get_active",
      "plugin:notification|get_pending",
      "plugin:notification|is_permission_granted",
      "plugin:notification|list_channels",
      "plugin:notification|notify",
      "plugin:notification|permission_state",
      "plugin:notification|register_action_types",
      "plugin:notification|register_listener",
      "plugin:notification|remove_active",
      "plugin:notification|request_permission",
      "plugin:notification|show",
      "plugin:opener|open_url",
      "plugin:process|restart",
      // Framework commands for the web client (windows, web view, updater): 16 keys
      "plugin:updater|check",
      "plugin:updater|download",
      "plugin:updater|download_and_install",
      "plugin:updater|install",
      "plugin:webview|set_webview_zoom",
      "plugin:window|close",
      "plugin:window|internal_toggle_maximize",
      "plugin:window|is_fullscreen",
      "plugin:window|is_maximized",
      "plugin:window|minimize",
      "plugin:window|set_focus",
      "plugin:window|set_title",
      "plugin:window|show",
      "plugin:window|start_dragging",
      "plugin:window|toggle_maximize",
      "plugin:window|unminimize",
  };
  return keys;
}

std::set<std::string> admitted_keys(const std::string& window, const CallOrigin& origin) {
  std::set<std::string> out;
  for (const auto& [key, grants] : authority().grants()) {
    if (authority().admit(AdmissionRequest{InvokeKey(key), window, window, origin}).admitted) out.insert(key);
  }
  return out;
}

TEST(Admission, HandTypedListHas72Keys) { EXPECT_EQ(remote_web_client_keys().size(), 72u); }

TEST(Admission, RemoteWebClientInMainMayCallExactlyThe72Keys) {
  EXPECT_EQ(admitted_keys("main", remote(kBase)), remote_web_client_keys());
  EXPECT_EQ(admitted_keys("aux-7", remote(std::string(kBase) + "/app?ch=general#msg/9")), remote_web_client_keys());
}

TEST(Admission, WhatEachCallerReaches) {
  EXPECT_EQ(admitted_keys("main", local()).size(), 156u);
  EXPECT_EQ(admitted_keys("aux-1", local()).size(), 156u);
  EXPECT_EQ(admitted_keys("callout", local()).size(), 102u);
  EXPECT_TRUE(admitted_keys("callout", remote(kBase)).empty());
  EXPECT_TRUE(admitted_keys("main", remote(kStaging)).empty());
  EXPECT_TRUE(admitted_keys("main", remote("http://kiv.example")).empty());
  EXPECT_TRUE(admitted_keys("splash", local()).empty());
  std::set<std::string> callout_own;
  for (const auto& key : admitted_keys("callout", local())) {
    if (key.rfind("plugin:kiv-", 0) == 0) callout_own.insert(key);
  }
  EXPECT_EQ(callout_own.size(), 9u);
  for (const auto& key : callout_own) {
    EXPECT_TRUE(key.rfind("plugin:kiv-callout|", 0) == 0 || key.rfind("plugin:kiv-downloads|", 0) == 0) << key;
  }
}

// Grants as codes: LP the local-pages grant, WL / WR the web-client Local / Remote grant.
std::string codes(const std::vector<CommandGrant>& grants) {
  std::string out;
  for (const auto& grant : grants) {
    if (!out.empty()) out += ' ';
    if (grant.context == CommandGrant::Context::Remote) {
      out += "WR";
    } else {
      out += grant.window_patterns.size() == 3 ? "LP" : "WL";
    }
  }
  return out;
}

struct Case {
  std::string key;
  std::string window;
  CallOrigin origin;
  bool admitted;
  std::string grants;      // codes of the matched grants in order; "" for none
  std::size_t scopes = 0;  // how many scope-1 entries the admission carries
};

std::string describe(const Case& c) {
  std::ostringstream out;
  out << c.key << " in " << c.window << " from " << (c.origin.is_local() ? "local " : "remote ") << c.origin.url;
  return out.str();
}

const std::string base(kBase);
const std::string callout_key = "plugin:kiv-callout|callout_answer";
const std::string computer_key = "plugin:kiv-computer|computer_call";

const std::vector<Case> kCases = {
    // Own plugins.
    {computer_key, "main", remote(base), true, "WR"},
    {computer_key, "aux-3", remote(base), true, "WR"},
    {computer_key, "aux-3", remote(base + "/app?ch=1#msg/2"), true, "WR"},
    {computer_key, "callout", local(), false, ""},
    {computer_key, "callout", remote(base), false, ""},
    {computer_key, "main", local(), true, "WL"},
    {"plugin:kiv-callout|callout_pending", "callout", local(), true, "LP"},
    {"plugin:kiv-callout|callout_pending", "main", remote(base), true, "WR"},
    {"plugin:kiv-callout|callout_pending", "main", local(), true, "LP WL"},
    {"plugin:kiv-downloads|reveal_downloads", "callout", local(), true, "LP"},
    {"plugin:kiv-window|new_window", "aux-1", remote(base), true, "WR"},
    {"plugin:kiv-notify|notify", "callout", local(), false, ""},
    // App-level command.
    {"open_in_browser", "main", local(), true, ""},
    {"open_in_browser", "callout", local(), true, ""},
    {"open_in_browser", "aux-2", local(), true, ""},
    {"open_in_browser", "main", remote(base), false, ""},
    {"open_in_browser", "aux-2", remote(base), false, ""},
    {"open_in_browser", "main", remote(kStaging), false, ""},
    {"", "main", local(), true, ""},
    {"", "main", remote(base), false, ""},
    // Unknown commands of known plugins, malformed and inexact keys.
    {"plugin:kiv-window|close_all", "main", remote(base), false, ""},
    {"plugin:kiv-window|close_all", "main", local(), false, ""},
    {"plugin:kiv-window", "main", local(), false, ""},
    {"plugin:kiv-window", "main", remote(base), false, ""},
    {"plugin:kiv-window|", "main", local(), false, ""},
    {"plugin:", "main", local(), false, ""},
    {"plugin:kiv-window|new_window|x", "main", remote(base), false, ""},
    {"plugin:KIV-WINDOW|new_window", "main", remote(base), false, ""},
    {"plugin:kiv-window|new_window ", "main", remote(base), false, ""},
    {"kiv-window|new_window", "main", remote(base), false, ""},
    // Framework keys, granted and not.
    {"plugin:app|version", "main", remote(base), true, "WR"},
    {"plugin:app|version", "main", local(), true, "LP WL"},
    {"plugin:app|version", "callout", local(), true, "LP"},
    {"plugin:app|name", "main", remote(base), false, ""},
    {"plugin:app|name", "main", local(), true, "LP"},
    {"plugin:app|framework_version", "aux-1", remote(base), false, ""},
    {"plugin:app|app_show", "main", local(), false, ""},
    {"plugin:event|listen", "callout", local(), true, "LP"},
    {"plugin:event|listen", "main", remote(kStaging), false, ""},
    {"plugin:notification|notify", "aux-4", remote(base), true, "WR"},
    {"plugin:notification|notify", "callout", local(), false, ""},
    {"plugin:opener|open_url", "main", remote(base), true, "WR", 1},
    {"plugin:opener|open_url", "aux-2", local(), true, "WL", 1},
    {"plugin:opener|open_url", "callout", local(), false, ""},
    {"plugin:opener|open_path", "main", local(), false, ""},
    {"plugin:process|restart", "aux-1", remote(base), true, "WR"},
    {"plugin:process|exit", "main", local(), false, ""},
    {"plugin:menu|popup", "main", remote(base), false, ""},
    {"plugin:window|start_dragging", "main", remote(base), true, "WR"},
    {"plugin:window|start_dragging", "callout", local(), false, ""},
    {"plugin:window|maximize", "main", remote(base), false, ""},
    {"plugin:window|maximize", "main", local(), false, ""},
    {"plugin:window|is_minimized", "main", remote(base), false, ""},
    {"plugin:window|is_minimized", "main", local(), true, "LP"},
    {"plugin:window|is_fullscreen", "main", local(), true, "LP WL"},
    {"plugin:window|create", "main", local(), false, ""},
    {"plugin:webview|set_webview_zoom", "callout", local(), true, "LP"},
    {"plugin:webview|set_webview_zoom", "main", remote(base), true, "WR"},
    {"plugin:webview|internal_toggle_devtools", "main", remote(base), false, ""},
    {"plugin:updater|download_and_install", "aux-3", remote(base), true, "WR"},
    {"plugin:updater|download_and_install", "callout", local(), false, ""},
    {"plugin:updater|download_and_install", "callout", remote(base), false, ""},
    {"plugin:updater|download_and_install", "main", remote(kStaging), false, ""},
    // Window labels.
    {computer_key, "Main", remote(base), false, ""},
    {computer_key, "MAIN", local(), false, ""},
    {computer_key, "main ", remote(base), false, ""},
    {computer_key, "xmain", remote(base), false, ""},
    {computer_key, "", remote(base), false, ""},
    {computer_key, "aux-", remote(base), true, "WR"},
    {computer_key, "aux-12", remote(base), true, "WR"},
    {computer_key, "AUX-1", remote(base), false, ""},
    {computer_key, "aux", remote(base), false, ""},
    {callout_key, "callout-2", local(), false, ""},
    {callout_key, "Callout", local(), false, ""},
    // Origins (the remote web client's own and others), in window main.
    {computer_key, "main", remote("https://kiv.example/"), true, "WR"},
    {computer_key, "main", remote("https://kiv.example/app?ch=abc#msg/1"), true, "WR"},
    {computer_key, "main", remote("https://kiv.example:443"), true, "WR"},
    {computer_key, "main", remote("https://KIV.Example/App"), true, "WR"},
    {computer_key, "main", remote("http://kiv.example"), false, ""},
    {computer_key, "main", remote("wss://kiv.example"), false, ""},
    {computer_key, "main", remote("https://kiv.example:8443"), false, ""},
    {computer_key, "main", remote("https://kiv.example:80"), false, ""},
    {computer_key, "main", remote("https://app.kiv.example"), false, ""},
    {computer_key, "main", remote("https://evilkiv.example"), false, ""},
    {computer_key, "main", remote("https://kiv.example.evil.example"), false, ""},
    {computer_key, "main", remote("https://kiv.example."), false, ""},
    {computer_key, "main", remote("https://evil.example/?kiv.example"), false, ""},
    {computer_key, "main", remote("https://evil.example/?https://kiv.example"), false, ""},
    {computer_key, "main", remote("https://evil.example#https://kiv.example"), false, ""},
    {computer_key, "main", remote("https://kiv.example@evil.example"), false, ""},
    {computer_key, "main", remote("https://user@kiv.example"), false, ""},
    {computer_key, "main", remote("https://user:secret@kiv.example/app"), false, ""},
    {computer_key, "main", remote(kStaging), false, ""},
    {computer_key, "main", remote("about:blank"), false, ""},
    {computer_key, "main", remote("blob:https://kiv.example/2f3e9c1a-0000-4000-8000-000000000000"), false, ""},
    {computer_key, "main", remote("null"), false, ""},
    {computer_key, "main", remote(""), false, ""},
    {computer_key, "main", remote("data:text/html,kiv.example"), false, ""},
    {computer_key, "main", remote(kPageOrigin), false, ""},
    {computer_key, "main", remote("http://localhost:5173"), false, ""},
    // Every window from a local page.
    {callout_key, "main", local(), true, "LP WL"},
    {callout_key, "aux-1", local(), true, "LP WL"},
    {callout_key, "aux-99", local(), true, "LP WL"},
    {callout_key, "callout", local(), true, "LP"},
    {callout_key, "splash", local(), false, ""},
    {"plugin:kiv-computer|computer_status", "main", local(), true, "WL"},
    {"plugin:kiv-computer|computer_status", "aux-1", local(), true, "WL"},
    {"plugin:kiv-computer|computer_status", "callout", local(), false, ""},
    {"plugin:kiv-computer|computer_status", "splash", local(), false, ""},
};

TEST(Admission, TableOfCases) {
  const kiv::host::CallScope open_url{kiv::host::Json::array({{{"url", "http://**"}}, {{"url", "https://**"}}}),
                                      kiv::host::Json::array()};
  for (const Case& c : kCases) {
    SCOPED_TRACE(describe(c));
    auto admission = authority().admit(AdmissionRequest{InvokeKey(c.key), c.window, c.window, c.origin});
    auto resolved = authority().resolve_grants(c.key, c.window, c.window, c.origin);
    EXPECT_EQ(admission.admitted, c.admitted);
    EXPECT_EQ(resolved ? codes(*resolved) : "", c.grants);
    EXPECT_EQ(resolved.has_value(), !c.grants.empty()) << "resolve_grants answers none rather than an empty list";
    if (!c.admitted) {
      EXPECT_EQ(admission.matched_grants, 0u);
      EXPECT_TRUE(admission.scopes.empty());
      continue;
    }
    EXPECT_EQ(admission.matched_grants, resolved ? resolved->size() : 0u);
    ASSERT_EQ(admission.scopes.size(), c.scopes);
    for (const auto& scope : admission.scopes) {
      EXPECT_EQ(scope.allow, open_url.allow);
      EXPECT_EQ(scope.deny, open_url.deny);
    }
  }
}

TEST(Admission, ResolveGrantsAnswersCopiesInStoredOrder) {
  auto grants = authority().resolve_grants("plugin:kiv-callout|callout_show", "main", "main", local());
  ASSERT_TRUE(grants.has_value());
  ASSERT_EQ(grants->size(), 2u);
  EXPECT_EQ((*grants)[0].window_patterns.size(), 3u);
  EXPECT_EQ((*grants)[1].window_patterns.size(), 2u);
  auto remote_grants = authority().resolve_grants("plugin:opener|open_url", "main", "main", remote(kBase));
  ASSERT_TRUE(remote_grants.has_value());
  ASSERT_EQ(remote_grants->size(), 1u);
  EXPECT_EQ((*remote_grants)[0].scope_id, std::optional<std::uint64_t>(1));
  ASSERT_TRUE((*remote_grants)[0].origin.has_value());
  EXPECT_EQ((*remote_grants)[0].origin->text(), kBase);
}

TEST(Admission, WebViewLabelMatchesWhenWindowLabelDoesNot) {
  // Shipped grants have no web-view patterns, so only the window label decides.
  EXPECT_FALSE(authority().admit(AdmissionRequest{InvokeKey(computer_key), "other", "main", remote(kBase)}).admitted);
  EXPECT_TRUE(authority().admit(AdmissionRequest{InvokeKey(computer_key), "main", "other", remote(kBase)}).admitted);
  // A grant with a web-view pattern admits by that label as well.
  auto glob = LabelGlob::compile("panel-?");
  ASSERT_TRUE(glob);
  CommandGrant grant;
  grant.context = CommandGrant::Context::Local;
  grant.webview_patterns.push_back(*glob);
  GrantTable grants;
  grants["plugin:x|y"].push_back(grant);
  CommandAuthority custom(ManifestTable{}, std::move(grants), GrantTable{}, ScopeTable{}, PluginScopeTable{}, false);
  EXPECT_TRUE(custom.admit(AdmissionRequest{InvokeKey("plugin:x|y"), "win", "panel-1", local()}).admitted);
  EXPECT_FALSE(custom.admit(AdmissionRequest{InvokeKey("plugin:x|y"), "win", "panel-12", local()}).admitted);
}

TEST(Admission, DenialsAndLocalAppCheckAreHonoured) {
  auto glob = LabelGlob::compile("main");
  ASSERT_TRUE(glob);
  CommandGrant grant;
  grant.window_patterns.push_back(*glob);
  GrantTable grants;
  grants["plugin:x|y"].push_back(grant);
  grants["plugin:x|z"].push_back(grant);
  GrantTable denials;
  denials["plugin:x|z"];
  CommandAuthority custom(ManifestTable{}, std::move(grants), std::move(denials), ScopeTable{}, PluginScopeTable{},
                          true);
  EXPECT_TRUE(custom.admit(AdmissionRequest{InvokeKey("plugin:x|y"), "main", "main", local()}).admitted);
  EXPECT_FALSE(custom.admit(AdmissionRequest{InvokeKey("plugin:x|z"), "main", "main", local()}).admitted);
  EXPECT_FALSE(custom.resolve_grants("plugin:x|z", "main", "main", local()).has_value());
  // check_local_app_commands: an app-level command from a local page needs a grant too.
  EXPECT_FALSE(custom.admit(AdmissionRequest{InvokeKey("open_in_browser"), "main", "main", local()}).admitted);
}

TEST(Admission, OtherBasesAndBuildFailures) {
  auto loopback = build_command_authority("http://127.0.0.1:8080");
  ASSERT_TRUE(loopback) << loopback.error().message;
  const InvokeKey computer(computer_key);
  EXPECT_TRUE(loopback->admit(AdmissionRequest{computer, "main", "main", remote("http://127.0.0.1:8080")}).admitted);
  EXPECT_TRUE(
      loopback->admit(AdmissionRequest{computer, "main", "main", remote("http://2130706433:8080/app")}).admitted);
  EXPECT_FALSE(loopback->admit(AdmissionRequest{computer, "main", "main", remote("http://127.0.0.1")}).admitted);
  EXPECT_FALSE(loopback->admit(AdmissionRequest{computer, "main", "main", remote(kBase)}).admitted);

  for (const char* bad : {"", "kiv.example", "https://", "https://*.kiv.example", "https://kiv.example/app",
                          "https://user@kiv.example", "about:blank", "https://kiv.example?x", " https://kiv.example"}) {
    auto built = build_command_authority(bad);
    EXPECT_FALSE(built) << bad;
    EXPECT_NE(built.error().message.find("invalid remote-origin pattern"), std::string::npos) << built.error().message;
  }
}

TEST(Admission, ShippedBaseBuilds) {
  auto shipped = build_shipped_command_authority();
  ASSERT_TRUE(shipped) << shipped.error().message;
  EXPECT_EQ(shipped->grants().size(), 156u);
}

}  // namespace
}  // namespace kiv::config
