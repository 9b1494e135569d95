#include "config/builtin_config.hpp"
#include "config/settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace kiv::config {
namespace {

Settings test_settings() {
  return Settings{
      .web_client_base = "http://127.0.0.1:8088",
      .identifier = "org.example.kiv",
      .updater_pubkey = "dW50cnVzdGVkIGNvbW1lbnQ6IHRlc3Qga2V5",
      .tagline = "agents at work",
      .dev_url = "http://localhost:5173/",
      .driver_vendor_base = "https://cua.example",
  };
}

TEST(BuiltinConfig, ShippedSettingsComeFromTheBuild) {
  Settings shipped = shipped_settings();
  EXPECT_EQ(shipped.web_client_base, settings::kWebClientBase);
  EXPECT_EQ(shipped.identifier, settings::kIdentifier);
  EXPECT_EQ(shipped.updater_pubkey, settings::kUpdaterPubkey);
  EXPECT_EQ(shipped.tagline, settings::kTagline);
  EXPECT_EQ(shipped.dev_url, settings::kDevUrl);
  EXPECT_TRUE(build_builtin_config(shipped).has_value());
  EXPECT_TRUE(build_package_identity(shipped).has_value());
}

TEST(BuiltinConfig, IdentityAppBuildAndBundleValues) {
  auto config = build_builtin_config(test_settings());
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->identity.product_name, "KIV");
  EXPECT_EQ(config->identity.version, "0.2.46");
  EXPECT_EQ(config->identity.identifier, "org.example.kiv");

  EXPECT_TRUE(config->app.declared_windows.empty());
  EXPECT_FALSE(config->app.declared_tray_icon.has_value());
  EXPECT_TRUE(config->app.global_script_object);
  EXPECT_FALSE(config->app.gtk_app_id_from_identifier);
  EXPECT_FALSE(config->app.security.content_security_policy.has_value());
  EXPECT_FALSE(config->app.security.dev_content_security_policy.has_value());
  EXPECT_TRUE(config->app.security.extra_page_headers.empty());
  EXPECT_FALSE(config->app.security.asset_protocol);

  EXPECT_EQ(config->build.dev_url, "http://localhost:5173/");
  EXPECT_EQ(config->build.dev_url_parts.scheme, "http");
  EXPECT_EQ(config->build.dev_url_parts.host, "localhost");
  EXPECT_EQ(config->build.dev_url_parts.port, std::optional<std::uint16_t>(5173));
  EXPECT_EQ(config->build.dev_url_parts.path, "/");
  EXPECT_EQ(config->build.frontend_dist, "./splash");

  EXPECT_TRUE(config->bundle.active);
  EXPECT_EQ(config->bundle.icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                                      "icons/icon.ico"}));
}

TEST(BuiltinConfig, PluginsHoldExactlyDeepLinkAndUpdater) {
  auto config = build_builtin_config(test_settings());
  ASSERT_TRUE(config.has_value()) << config.error().message;
  const PluginsConfig& plugins = config->plugins;
  EXPECT_EQ(plugins.entries().size(), 2u);

  const host::Json* deep_link = plugins.get("deep-link");
  ASSERT_NE(deep_link, nullptr);
  EXPECT_EQ(deep_link->dump(), R"({"desktop":{"schemes":["kiv"]}})");

  const host::Json* updater = plugins.get("updater");
  ASSERT_NE(updater, nullptr);
  // Stored as a template: the self-update service fills in the placeholders.
  EXPECT_EQ(updater->dump(),
            R"({"endpoints":["http://127.0.0.1:8088/api/desktop/latest?target={{target}}&arch={{arch}})"
            R"(&current={{current_version}}"],"pubkey":"dW50cnVzdGVkIGNvbW1lbnQ6IHRlc3Qga2V5"})");

  for (const char* name : {"", "updater ", "Deep-Link", "deep_link", "shell", "notification", "single-instance"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(plugins.get(name), nullptr);
  }
}

TEST(BuiltinConfig, AnUnparsableDevelopmentUrlFails) {
  for (const char* dev_url : {"", "http://[::1/", "http://localhost:99999/", "http://local host/", "not a url"}) {
    SCOPED_TRACE(dev_url);
    Settings settings = test_settings();
    settings.dev_url = dev_url;
    auto config = build_builtin_config(settings);
    EXPECT_FALSE(config.has_value());
    EXPECT_FALSE(config.error().message.empty());
  }
}

TEST(PackageIdentity, Values) {
  auto identity = build_package_identity(test_settings());
  ASSERT_TRUE(identity.has_value()) << identity.error().message;
  EXPECT_EQ(identity->display_name, "KIV");
  EXPECT_EQ(identity->version, (SemVer{0, 2, 46, {}, {}}));
  EXPECT_EQ(identity->version.to_string(), "0.2.46");
  EXPECT_EQ(identity->authors, "TEMBRA");
  EXPECT_EQ(identity->description, "KIV \xE2\x80\x94 agents at work (desktop)");
  EXPECT_EQ(identity->package_name, "kiv-desktop");
}

TEST(DefaultWindowIcon, IsTheRoundedTileAsRgbaRowsFromTheTop) {
  auto icon = default_window_icon();
  ASSERT_EQ(icon.size(), 4096u);
  auto alpha = [&](int x, int y) { return icon[static_cast<std::size_t>((y * 32 + x) * 4 + 3)]; };
  bool any_visible = false;
  for (std::size_t i = 3; i < icon.size(); i += 4) any_visible |= icon[i] != 0;
  EXPECT_TRUE(any_visible);
  // The tile has transparent rounded corners and an opaque middle.
  for (auto [x, y] : {std::pair{0, 0}, std::pair{31, 0}, std::pair{0, 31}, std::pair{31, 31}})
    EXPECT_EQ(alpha(x, y), 0);
  EXPECT_EQ(alpha(16, 16), 255);
  // The light stem of the "K" sits left of the middle, the dark tile at its right edge.
  auto brightness = [&](int x, int y) {
    std::size_t at = static_cast<std::size_t>((y * 32 + x) * 4);
    return icon[at] + icon[at + 1] + icon[at + 2];
  };
  EXPECT_GT(brightness(9, 16), 600);
  EXPECT_LT(brightness(28, 16), 200);
}

}  // namespace
}  // namespace kiv::config
