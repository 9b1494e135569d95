// The manifest catalogue against the figures and rules of Parts 2.103, 2.105, 2.106, 2.107.
#include "config/permissions/manifests.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kiv::config {
namespace {

// Checks the manifest table, which maps a manifest name to its permissions and default set, for
// exact counts, naming rules, ordering and the expansion of references into commands. The table is
// built once on first use and then shared as const, so the tests do not depend on each other's
// order. Two kinds of order matter: permissions come out sorted by identifier, while default sets
// keep the order in which they were stored. Several figures depend on one another, so adding a
// command usually changes counts in more than one test.
const ManifestTable& table() {
  static const ManifestTable instance = build_manifest_table();
  return instance;
}

// Returns a copy of the default set's members in stored order. The manifest must exist, since at()
// throws otherwise, and must have a default set, because the optional is dereferenced unchecked;
// DefaultSetSizes asserts that each manifest has one.
std::vector<std::string> members(std::string_view manifest) {
  return table().at(std::string(manifest)).default_set->members;
}

// Walks the permission map, so the identifiers come back in key order and not in the order they
// were added.
std::vector<std::string> permission_ids(std::string_view manifest) {
  std::vector<std::string> out;
  for (const auto& [id, permission] : table().at(std::string(manifest)).permissions) out.push_back(id);
  return out;
}

TEST(ManifestData, TwentyFiveManifestsInByteOrderWithTheirPermissionCounts) {
  // The list is compared as a sequence, so it must stay in byte order: core precedes core:app
  // because a prefix sorts before its extensions. Counts are even where each command has one allow
  // and one deny permission; opener has 7, from 3 commands × 2 plus allow-default-urls.
  const std::vector<std::pair<std::string, std::size_t>> expected = {
      // clang-format off
      {"core", 0},          {"core:app", 30},       {"core:event", 8},        {"core:image", 10},
      {"core:menu", 44},    {"core:path", 16},      {"core:resources", 2},    {"core:tray", 24},
      {"core:webview", 36}, {"core:window", 156},   {"deep-link", 8},         {"global-shortcut", 10},
      {"kiv-callout", 12},  {"kiv-computer", 16},   {"kiv-dictation", 6},     {"kiv-downloads", 6},
      {"kiv-exitnode", 10}, {"kiv-notify", 2},      {"kiv-server-setup", 10}, {"kiv-window", 4},
      {"log", 2},           {"notification", 32},   {"opener", 7},            {"process", 4},
      {"updater", 8},
      // clang-format on
  };
  std::vector<std::pair<std::string, std::size_t>> actual;
  std::size_t total = 0;
  for (const auto& [name, manifest] : table()) {
    actual.emplace_back(name, manifest.permissions.size());
    total += manifest.permissions.size();
  }
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(table().size(), 25u);
  EXPECT_EQ(total, 463u);
}

TEST(ManifestData, OwnManifestsHold33CommandsAnd66Permissions) {
  std::size_t commands = 0;
  std::size_t permissions = 0;
  std::size_t manifests = 0;
  for (const auto& [name, manifest] : table()) {
    if (name.rfind("kiv-", 0) != 0) continue;
    ++manifests;
    permissions += manifest.permissions.size();
    // Only allow permissions add to this count, as deny permissions keep their command in the
    // other list. That is how 33 commands go with 66 permissions.
    for (const auto& [id, permission] : manifest.permissions) commands += permission.commands_allowed.size();
  }
  EXPECT_EQ(manifests, 8u);
  EXPECT_EQ(commands, 33u);
  EXPECT_EQ(permissions, 66u);
}

TEST(ManifestData, FigureOfTheSevenCoreCommandManifestsAndTheFrameworkPlugins) {
  std::size_t core_permissions = 0;
  for (const char* name :
       {"core:app", "core:event", "core:image", "core:menu", "core:path", "core:resources", "core:tray"}) {
    core_permissions += table().at(name).permissions.size();
  }
  // The sum of the per-manifest counts above: 30 + 8 + 10 + 44 + 16 + 2 + 24 = 134. Together with
  // 71, 192 and the 66 of the kiv- manifests it makes the full 463.
  EXPECT_EQ(core_permissions, 134u);
  std::size_t plugin_permissions = 0;
  for (const char* name : {"deep-link", "global-shortcut", "log", "notification", "opener", "process", "updater"}) {
    plugin_permissions += table().at(name).permissions.size();
  }
  EXPECT_EQ(plugin_permissions, 71u);
  EXPECT_EQ(table().at("core:webview").permissions.size() + table().at("core:window").permissions.size(), 192u);
}

TEST(ManifestData, DefaultSetSizes) {
  // The nine core: entries add up to 92, the number of commands that core:default expands to in a
  // later test. A size of 0 for global-shortcut means the default set is present but empty, which
  // differs from having none.
  const std::map<std::string, std::size_t> expected = {
      {"core", 9},          {"core:app", 8},        {"core:event", 4},  {"core:image", 5},       {"core:menu", 22},
      {"core:path", 8},     {"core:resources", 1},  {"core:tray", 12},  {"core:webview", 4},     {"core:window", 28},
      {"deep-link", 1},     {"global-shortcut", 0}, {"kiv-callout", 6}, {"kiv-computer", 8},     {"kiv-dictation", 3},
      {"kiv-downloads", 3}, {"kiv-exitnode", 5},    {"kiv-notify", 1},  {"kiv-server-setup", 5}, {"kiv-window", 2},
      {"log", 1},           {"notification", 16},   {"opener", 3},      {"process", 2},          {"updater", 4},
  };
  for (const auto& [name, manifest] : table()) {
    ASSERT_TRUE(manifest.default_set.has_value()) << name;
    EXPECT_EQ(manifest.default_set->identifier, "default") << name;
    EXPECT_EQ(manifest.default_set->description, "") << name;
    // A manifest missing from the expected map makes at() throw, so a newly added one cannot pass
    // unnoticed.
    EXPECT_EQ(manifest.default_set->members.size(), expected.at(name)) << name;
    EXPECT_TRUE(manifest.permission_sets.empty()) << name;
    EXPECT_FALSE(manifest.global_scope_schema.has_value()) << name;
  }
}

// Every permission but allow-default-urls follows the identifier rule; allow before deny.
TEST(ManifestData, IdentifierRuleHoldsForEveryPermission) {
  for (const auto& [name, manifest] : table()) {
    // These are reset for each manifest, because both the ordering and the pairing of allow with
    // deny are judged within one manifest.
    bool seen_deny = false;
    std::set<std::string> allowed;
    std::set<std::string> denied;
    for (const auto& [id, permission] : manifest.permissions) {
      EXPECT_EQ(id, permission.identifier);
      // Commands are spelled with underscores and identifiers with hyphens, as with open_url and
      // allow-open-url.
      EXPECT_EQ(id.find('_'), std::string::npos) << name << " " << id;
      EXPECT_FALSE(permission.version || permission.description || permission.platforms) << name << " " << id;
      // This permission carries a scope and no command, so the scope and single-command checks
      // below would fail on it. The skip sits after the general checks, which therefore still
      // apply to it.
      if (name == "opener" && id == "allow-default-urls") continue;
      EXPECT_FALSE(permission.scope_allow || permission.scope_deny) << name << " " << id;
      if (id.rfind("allow-", 0) == 0) {
        EXPECT_FALSE(seen_deny) << name << ": " << id << " after a deny- permission";
        // A fatal assertion is needed here because the next lines read element 0.
        ASSERT_EQ(permission.commands_allowed.size(), 1u) << name << " " << id;
        EXPECT_TRUE(permission.commands_denied.empty());
        // Rebuilds the identifier from the command and compares it with the map key, so a
        // permission filed under another command's name is caught.
        EXPECT_EQ(allow_identifier(permission.commands_allowed[0]), id);
        allowed.insert(permission.commands_allowed[0]);
      } else {
        // With the allow prefix ruled out, anything that does not start with deny- stops the test
        // here.
        ASSERT_EQ(id.rfind("deny-", 0), 0u) << name << " " << id;
        seen_deny = true;
        ASSERT_EQ(permission.commands_denied.size(), 1u) << name << " " << id;
        EXPECT_TRUE(permission.commands_allowed.empty());
        EXPECT_EQ(deny_identifier(permission.commands_denied[0]), id);
        denied.insert(permission.commands_denied[0]);
      }
    }
    // Comparing the two sets finds a command that has only one of the two forms, which the checks
    // on single permissions cannot see.
    EXPECT_EQ(allowed, denied) << name << ": every command has both forms";
  }
}

TEST(ManifestData, DefaultMembersExistInTheirOwnOrTheQualifiedManifest) {
  for (const auto& [name, manifest] : table()) {
    std::set<std::string> unique;
    for (const auto& member : manifest.default_set->members) {
      // insert() reports false in second when the member was already there, which reveals a
      // duplicate in the stored list.
      EXPECT_TRUE(unique.insert(member).second) << name << ": " << member << " twice";
      // The last colon is the separator because manifest names may contain one themselves:
      // core:path:default splits into core:path and default. Splitting at the first colon would
      // look up core instead.
      std::size_t colon = member.rfind(':');
      if (colon == std::string::npos) {
        EXPECT_TRUE(manifest.permissions.contains(member)) << name << ": " << member;
        EXPECT_EQ(member.rfind("allow-", 0), 0u) << name << ": " << member;
      } else {
        EXPECT_EQ(name, "core") << "only core uses qualified members";
        auto other = table().find(member.substr(0, colon));
        // Must be fatal, since the iterator is dereferenced two lines further down.
        ASSERT_NE(other, table().end()) << member;
        EXPECT_EQ(member.substr(colon + 1), "default");
        EXPECT_TRUE(other->second.default_set.has_value());
      }
    }
  }
}

TEST(ManifestData, OwnDefaultSetsHoldEveryAllowPermissionOnce) {
  for (const auto& [name, manifest] : table()) {
    if (name.rfind("kiv-", 0) != 0) continue;
    std::set<std::string> allows;
    for (const auto& [id, permission] : manifest.permissions) {
      if (id.rfind("allow-", 0) == 0) allows.insert(id);
    }
    const auto& list = manifest.default_set->members;
    EXPECT_EQ(std::set<std::string>(list.begin(), list.end()), allows) << name;
    // The set comparison hides repeated members, so the list length is compared as well; equal
    // sets with equal sizes mean that each allow permission is listed exactly once.
    EXPECT_EQ(list.size(), allows.size()) << name;
  }
}

TEST(ManifestData, StoredOrderOfDefaultSetsIsKept) {
  // This order is not alphabetical: sorting would put allow-open-download before
  // allow-reveal-downloads. Replacing the list with a sorted container would therefore break the
  // test.
  EXPECT_EQ(members("kiv-downloads"),
            (std::vector<std::string>{"allow-download-location", "allow-reveal-downloads", "allow-open-download"}));
  auto computer = members("kiv-computer");
  // The same identifier comes first in the permission map of kiv-computer, so its last place here
  // shows that the default set is not derived from map order.
  EXPECT_EQ(computer.back(), "allow-computer-allow");
  EXPECT_EQ(computer[computer.size() - 2], "allow-computer-stop");
  EXPECT_EQ(members("opener"),
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
  EXPECT_EQ(members("core"),
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
  EXPECT_EQ(members("core:event"),
            (std::vector<std::string>{"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));
  EXPECT_EQ(members("core:window").back(), "allow-internal-toggle-maximize");
  EXPECT_EQ(members("notification").front(), "allow-is-permission-granted");
  EXPECT_TRUE(members("global-shortcut").empty());
}

TEST(ManifestData, MapOrderOfKivComputer) {
  // An identifier that is a prefix of another sorts first, hence allow-computer-allow before
  // allow-computer-allow-admin, and the whole allow group comes before the deny group.
  EXPECT_EQ(
      permission_ids("kiv-computer"),
      (std::vector<std::string>{
          "allow-computer-allow", "allow-computer-allow-admin", "allow-computer-call", "allow-computer-grant",
          "allow-computer-install", "allow-computer-restart-driver", "allow-computer-status", "allow-computer-stop",
          "deny-computer-allow", "deny-computer-allow-admin", "deny-computer-call", "deny-computer-grant",
          "deny-computer-install", "deny-computer-restart-driver", "deny-computer-status", "deny-computer-stop"}));
}

TEST(ManifestData, OpenerCarriesAllowDefaultUrlsWithItsScope) {
  EXPECT_EQ(
      permission_ids("opener"),
      (std::vector<std::string>{"allow-default-urls", "allow-open-path", "allow-open-url", "allow-reveal-item-in-dir",
                                "deny-open-path", "deny-open-url", "deny-reveal-item-in-dir"}));
  const auto& urls = table().at("opener").permissions.at("allow-default-urls");
  // With both command lists empty, this permission contributes only its scope entries and adds
  // nothing when a reference is expanded into commands.
  EXPECT_TRUE(urls.commands_allowed.empty());
  EXPECT_TRUE(urls.commands_denied.empty());
  EXPECT_FALSE(urls.scope_deny.has_value());
  ASSERT_TRUE(urls.scope_allow.has_value());
  std::vector<ScopeValue> expected = {ScopeValue{{"url", "mailto:*"}}, ScopeValue{{"url", "tel:*"}},
                                      ScopeValue{{"url", "http://*"}}, ScopeValue{{"url", "https://*"}}};
  EXPECT_EQ(*urls.scope_allow, expected);
}

TEST(ManifestData, EdgeCasesOfTheParts) {
  const auto& computer = table().at("kiv-computer").permissions;
  EXPECT_TRUE(computer.contains("allow-computer-restart-driver"));
  EXPECT_TRUE(computer.contains("deny-computer-restart-driver"));
  // The same identifier may occur in two manifests, so a permission is only identified by manifest
  // name and identifier together.
  EXPECT_TRUE(table().at("notification").permissions.contains("allow-notify"));
  EXPECT_TRUE(table().at("kiv-notify").permissions.contains("allow-notify"));
  EXPECT_EQ(table().begin()->first, "core");
  EXPECT_EQ(std::next(table().begin())->first, "core:app");
  EXPECT_FALSE(table().contains("open_in_browser"));
  for (const auto& [name, manifest] : table()) {
    for (const auto& [id, permission] : manifest.permissions) {
      for (const auto& command : permission.commands_allowed) EXPECT_NE(command, "open_in_browser");
    }
  }
  const auto& listen = table().at("core:event").permissions.at("deny-listen");
  // A deny permission names its command only in the denied list; if it were also in the allowed
  // list, the counts of allowed commands would double.
  EXPECT_TRUE(listen.commands_allowed.empty());
  EXPECT_EQ(listen.commands_denied, std::vector<std::string>{"listen"});
  EXPECT_EQ(table().at("core:window").permissions.at("allow-maximize").commands_allowed,
            std::vector<std::string>{"maximize"});
  // Longest and shortest identifiers in the data.
  EXPECT_TRUE(table().at("core:menu").permissions.contains("allow-set-as-windows-menu-for-nsapp"));
  EXPECT_TRUE(table().at("core:window").permissions.contains("allow-set-visible-on-all-workspaces"));
  // The longest length is measured over the whole table. Both identifiers named just above have 35
  // characters, and their deny forms are one shorter because deny- has one character less than
  // allow-.
  std::size_t longest = 0;
  for (const auto& [name, manifest] : table()) {
    for (const auto& [id, permission] : manifest.permissions) longest = std::max(longest, id.size());
  }
  EXPECT_EQ(longest, 35u);
}

TEST(ManifestData, CoreDefaultExpandsTo92Commands) {
  // Expands through two levels: core lists nine qualified default sets, and each of those lists
  // the allow permissions of its own manifest. The sizes 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28 give
  // the 92.
  auto commands = expand_reference(table(), "core:default");
  ASSERT_TRUE(commands) << commands.error().message;
  EXPECT_EQ(commands->size(), 92u);
  std::set<std::string> keys;
  for (const auto& command : *commands) keys.insert(command.invoke_key());
  // Invoke keys drop the core: prefix of the manifest name, so a command from core:app appears
  // under plugin:app.
  EXPECT_TRUE(keys.contains("plugin:app|framework_version"));
  EXPECT_TRUE(keys.contains("plugin:resources|close"));
  // The next three commands are outside the default sets, so core:default must not bring them in.
  // One of them, set_webview_zoom, still has grants in the grant table, so those cannot come from
  // this reference.
  EXPECT_FALSE(keys.contains("plugin:app|set_app_theme"));
  EXPECT_FALSE(keys.contains("plugin:app|app_show"));
  EXPECT_FALSE(keys.contains("plugin:webview|set_webview_zoom"));
  auto webview = expand_reference(table(), "core:webview:default");
  ASSERT_TRUE(webview);
  // Expansion keeps the stored order of the default set: internal_toggle_devtools comes last
  // although it would sort before the webview_ commands.
  EXPECT_EQ(*webview, (std::vector<CommandRef>{{"webview", "get_all_webviews"},
                                               {"webview", "webview_position"},
                                               {"webview", "webview_size"},
                                               {"webview", "internal_toggle_devtools"}}));
  // An empty default set expands successfully to an empty list, unlike an unknown reference, which
  // yields an error.
  EXPECT_TRUE(expand_reference(table(), "global-shortcut:default")->empty());
  auto opener = expand_reference(table(), "opener:default");
  ASSERT_TRUE(opener);
  // Three members give two commands, because allow-default-urls has no command of its own.
  EXPECT_EQ(*opener, (std::vector<CommandRef>{{"opener", "open_url"}, {"opener", "reveal_item_in_dir"}}));
}

TEST(ManifestData, UnknownReferencesDoNotExpand) {
  // Three different ways to miss: a manifest that does not exist, a permission absent from an
  // existing manifest, and a bare name with no manifest in front.
  EXPECT_FALSE(expand_reference(table(), "core:nope:default"));
  EXPECT_FALSE(expand_reference(table(), "kiv-window:allow-close-all"));
  EXPECT_FALSE(expand_reference(table(), "default"));
}

}  // namespace
}  // namespace kiv::config
