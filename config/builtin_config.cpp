/*
 * Turns the build-time settings into the configuration record and the package identity, and
 * exposes the embedded icon pixels. shipped_settings gathers the configured constants into a
 * Settings value; both builders take such a value as a parameter, so they also work with other
 * settings. Each builder parses the text it depends on and returns a failure naming that text
 * instead of a partly filled record.
 */
#include "config/builtin_config.hpp"

#include "config/embedded_pages.hpp"
#include "config/settings.hpp"

namespace kiv::config {

Settings shipped_settings() {
  return Settings{
      .web_client_base = settings::kWebClientBase,
      .identifier = settings::kIdentifier,
      .updater_pubkey = settings::kUpdaterPubkey,
      .tagline = settings::kTagline,
      .dev_url = settings::kDevUrl,
      .driver_vendor_base = settings::kDriverVendorBase,
  };
}

Result<BuiltinConfig> build_builtin_config(const Settings& settings) {
  BuiltinConfig config;
  config.identity = {kProductName, kVersionText, settings.identifier};

  // app: the security values keep their "none" and "off" defaults.
  config.app = AppConfig{};

  std::optional<ParsedUrl> dev_url = parse_url(settings.dev_url);
  if (!dev_url) return fail("invalid development URL: " + settings.dev_url);
  // The URL is kept both as written and parsed. The move is allowed only because the check above
  // has ruled out an empty optional.
  config.build = {settings.dev_url, std::move(*dev_url), kFrontendDist};

  config.bundle.active = true;
  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};

  host::Json deep_link = host::Json::object();
  deep_link["desktop"] = host::Json::object({{"schemes", host::Json::array({"kiv"})}});
  config.plugins.add("deep-link", std::move(deep_link));
  host::Json updater = host::Json::object();
  // Plain concatenation: the base must have no trailing slash, as the path brings its own. The
  // {{target}}, {{arch}} and {{current_version}} marks stay in the text unfilled here.
  updater["endpoints"] = host::Json::array({settings.web_client_base + kUpdaterEndpointPath});
  updater["pubkey"] = settings.updater_pubkey;
  config.plugins.add("updater", std::move(updater));
  return config;
}

Result<PackageIdentity> build_package_identity(const Settings& settings) {
  Result<SemVer> version = parse_semver(kVersionText);
  if (!version) return fail("invalid package version " + std::string(kVersionText) + ": " + version.error().message);
  return PackageIdentity{
      .display_name = kProductName,
      .version = std::move(*version),
      .authors = kAuthors,
      .description = std::string(kProductName) + " \u2014 " + settings.tagline + " (desktop)",
      .package_name = kPackageName,
  };
}

// The size is part of the span's type: 32 * 32 pixels of 4 bytes, 4096 in all. The span is a view
// that copies nothing.
std::span<const std::uint8_t, kDefaultWindowIconSize * kDefaultWindowIconSize * 4> default_window_icon() {
  return std::span<const std::uint8_t, kDefaultWindowIconSize * kDefaultWindowIconSize * 4>(
      detail::kDefaultWindowIconRgba, kDefaultWindowIconSize * kDefaultWindowIconSize * 4);
}

}  // namespace kiv::config
