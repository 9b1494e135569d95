// The grant table and scopes against the figures of Parts 2.104, 2.108 and 2.109.
#include "config/permissions/authority.hpp"
#include "config/permissions/grants.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kiv::config {
namespace {

// Checks a built command authority against fixed totals by sorting each command's grant list into
// a shape and counting shapes, window patterns and origins. The tests that need an authority share
// one const instance, built on first use from the base address below, so they only read it and can
// run in any order. The shape helpers compare exact positions, which means a reordered grant or
// pattern counts as a mismatch just as a missing one does. Further tests pin the scopes, the keys
// with no grant and the pattern lists behind the shapes.
constexpr std::string_view kBase = "https://kiv.example";

const CommandAuthority& authority() {
  // A function-local static is built once, on the first call. If the build fails, the throw leaves
  // it uninitialised, so the next caller tries again and fails with the same kind of message
  // instead of reading a half-built value.
  static const CommandAuthority instance = [] {
    auto built = build_command_authority(kBase);
    if (!built) throw std::runtime_error(built.error().message);
    return std::move(built).value();
  }();
  return instance;
}

// Other is the catch-all for a list that fits none of the three expected layouts; the totals test
// refuses it, so the remaining three classes must cover every key.
enum class Shape { LocalPagesOnly, Both, WebClientOnly, Other };

// The size test comes first so that the indexed reads after it stay in range. Patterns are matched
// by position, in byte order.
bool is_local_pages_grant(const CommandGrant& grant) {
  return grant.context == CommandGrant::Context::Local && grant.window_patterns.size() == 3 &&
         grant.window_patterns[0].text() == "aux-*" && grant.window_patterns[1].text() == "callout" &&
         grant.window_patterns[2].text() == "main";
}
bool is_web_client_grant(const CommandGrant& grant, CommandGrant::Context context) {
  if (grant.context != context || grant.window_patterns.size() != 2 || grant.window_patterns[0].text() != "aux-*" ||
      grant.window_patterns[1].text() != "main") {
    return false;
  }
  // A remote grant must carry exactly the base address as its origin text, while a local one must
  // carry no origin. This is why the origin totals below equal the number of keys that have a web
  // client pair.
  if (context == CommandGrant::Context::Remote) return grant.origin && grant.origin->text() == kBase;
  return !grant.origin.has_value();
}

// Grants are matched in a fixed order: local pages, then web client local, then web client remote.
// The three layouts have 1, 2 and 3 grants, so at most one branch can match; an empty list gives
// Other.
Shape shape_of(const std::vector<CommandGrant>& grants) {
  using C = CommandGrant::Context;
  if (grants.size() == 1 && is_local_pages_grant(grants[0])) return Shape::LocalPagesOnly;
  if (grants.size() == 2 && is_web_client_grant(grants[0], C::Local) && is_web_client_grant(grants[1], C::Remote)) {
    return Shape::WebClientOnly;
  }
  if (grants.size() == 3 && is_local_pages_grant(grants[0]) && is_web_client_grant(grants[1], C::Local) &&
      is_web_client_grant(grants[2], C::Remote)) {
    return Shape::Both;
  }
  return Shape::Other;
}

// Picks the figure group from the plugin part of the key. For example,
// plugin:kiv-downloads|reveal_downloads gives 2.104, plugin:window|is_maximized gives 2.109, and
// plugin:app|version falls through to 2.108, as does any plugin not named here.
std::string part_of(std::string_view key) {
  std::string plugin = host::InvokeKey(std::string(key)).plugin();
  if (plugin.rfind("kiv-", 0) == 0) return "2.104";
  if (plugin == "updater" || plugin == "webview" || plugin == "window") return "2.109";
  return "2.108";
}

struct Figures {
  std::size_t keys = 0, grants = 0, local_pages_only = 0, both = 0, web_client_only = 0, patterns = 0, origins = 0;
};

TEST(GrantData, TotalsAndClassSplit) {
  const GrantTable& grants = authority().grants();
  std::map<std::string, Figures> parts;
  Figures total;
  for (const auto& [key, list] : grants) {
    ASSERT_FALSE(list.empty()) << key;
    Shape shape = shape_of(list);
    ASSERT_NE(shape, Shape::Other) << key;
    // Each key is added to the grand total and to its part in one pass. Indexing the map creates a
    // zeroed entry the first time a part appears, and map entries keep their address as others are
    // added.
    for (Figures* figures : {&total, &parts[part_of(key)]}) {
      ++figures->keys;
      figures->grants += list.size();
      // The comparison adds 0 or 1, so exactly one of the three class counters grows per key.
      figures->local_pages_only += shape == Shape::LocalPagesOnly;
      figures->both += shape == Shape::Both;
      figures->web_client_only += shape == Shape::WebClientOnly;
      for (const auto& grant : list) {
        figures->patterns += grant.window_patterns.size();
        figures->origins += grant.origin.has_value();
        EXPECT_TRUE(grant.webview_patterns.empty()) << key;
      }
    }
  }
  EXPECT_EQ(total.keys, 156u);
  // Follows from the classes: 84 × 1 + 18 × 3 + 54 × 2 = 246. Changing one class count means
  // changing the figures derived from it too.
  EXPECT_EQ(total.grants, 246u);
  EXPECT_EQ(total.local_pages_only, 84u);
  EXPECT_EQ(total.web_client_only, 54u);
  EXPECT_EQ(total.both, 18u);
  EXPECT_EQ(total.local_pages_only + total.both, 102u);
  EXPECT_EQ(total.web_client_only + total.both, 72u);
  EXPECT_EQ(total.origins, 72u);

  const Figures& own = parts["2.104"];
  EXPECT_EQ(own.keys, 33u);
  EXPECT_EQ(own.grants, 75u);
  EXPECT_EQ(own.both, 9u);
  EXPECT_EQ(own.web_client_only, 24u);
  EXPECT_EQ(own.local_pages_only, 0u);

  const Figures& services = parts["2.108"];
  EXPECT_EQ(services.keys, 78u);
  EXPECT_EQ(services.grants, 106u);
  EXPECT_EQ(services.local_pages_only, 55u);
  EXPECT_EQ(services.both, 5u);
  EXPECT_EQ(services.web_client_only, 18u);
  // A local pages grant has 3 patterns and a web client grant 2, so the classes give 55 × 3 + 5 ×
  // 7 + 18 × 4 = 272.
  EXPECT_EQ(services.patterns, 272u);
  EXPECT_EQ(services.origins, 23u);

  const Figures& windows = parts["2.109"];
  EXPECT_EQ(windows.keys, 45u);
  EXPECT_EQ(windows.grants, 65u);
  EXPECT_EQ(windows.local_pages_only, 29u);
  EXPECT_EQ(windows.both, 4u);
  EXPECT_EQ(windows.web_client_only, 12u);
  EXPECT_EQ(windows.patterns, 163u);
  EXPECT_EQ(windows.origins, 16u);
}

TEST(GrantData, OnlyTheOpenUrlGrantsCarryScopeOne) {
  std::vector<std::string> scoped;
  for (const auto& [key, list] : authority().grants()) {
    for (const auto& grant : list) {
      if (grant.scope_id) {
        EXPECT_EQ(*grant.scope_id, 1u);
        scoped.push_back(key);
      }
    }
  }
  // The key appears twice because its list holds two grants, local and remote, and both carry the
  // scope. The number 1 is the key looked up in the scopes table by the next test.
  EXPECT_EQ(scoped, (std::vector<std::string>{"plugin:opener|open_url", "plugin:opener|open_url"}));
  EXPECT_EQ(shape_of(authority().grants().at("plugin:opener|open_url")), Shape::WebClientOnly);
}

TEST(GrantData, ScopesDenialsAndFlags) {
  ASSERT_EQ(authority().scopes().size(), 1u);
  const GrantScope& scope = authority().scopes().at(1);
  // Vector comparison makes the order of the two entries part of the check.
  EXPECT_EQ(scope.allow,
            (std::vector<ScopeValue>{ScopeValue{{"url", "http://**"}}, ScopeValue{{"url", "https://**"}}}));
  EXPECT_TRUE(scope.deny.empty());
  EXPECT_TRUE(authority().denials().empty());
  EXPECT_TRUE(authority().plugin_scopes().empty());
  EXPECT_FALSE(authority().check_local_app_commands());
  EXPECT_EQ(authority().manifests().size(), 25u);
  EXPECT_FALSE(authority().grants().contains("open_in_browser"));
}

TEST(GrantData, KeysOfBothClassesAndSomeThatHaveNone) {
  const GrantTable& grants = authority().grants();
  // These include all 5 keys of this class counted for 2.108 and all 4 for 2.109, plus 2 of the 9
  // for 2.104.
  for (const char* key :
       {"plugin:app|version", "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen",
        "plugin:event|unlisten", "plugin:webview|set_webview_zoom", "plugin:window|internal_toggle_maximize",
        "plugin:window|is_fullscreen", "plugin:window|is_maximized", "plugin:kiv-callout|callout_pending",
        "plugin:kiv-downloads|reveal_downloads"}) {
    ASSERT_TRUE(grants.contains(key)) << key;
    EXPECT_EQ(shape_of(grants.at(key)), Shape::Both) << key;
  }
  // Having a permission in a manifest does not imply a grant: opener has allow-open-path and
  // core:window has allow-maximize, yet neither command may appear in the table.
  for (const char* key : {"plugin:window|create", "plugin:window|destroy", "plugin:webview|create_webview_window",
                          "plugin:opener|open_path", "plugin:opener|reveal_item_in_dir", "plugin:process|exit",
                          "plugin:app|app_show", "plugin:app|set_app_theme", "plugin:window|maximize",
                          "plugin:deep-link|get_current", "plugin:log|log", "plugin:global-shortcut|register"}) {
    EXPECT_FALSE(grants.contains(key)) << key;
  }
}

TEST(GrantData, TheClassesNameTheirWindowPatternsInByteOrder) {
  // The same order is assumed by the indexed comparisons in the shape helpers, so a new or moved
  // pattern has to be changed in both places.
  EXPECT_EQ(std::vector<std::string_view>(local_pages_window_patterns().begin(), local_pages_window_patterns().end()),
            (std::vector<std::string_view>{"aux-*", "callout", "main"}));
  EXPECT_EQ(std::vector<std::string_view>(web_client_window_patterns().begin(), web_client_window_patterns().end()),
            (std::vector<std::string_view>{"aux-*", "main"}));
}

}  // namespace
}  // namespace kiv::config
