// The identity and settings the program ships with: the configuration record, the package
// identity and the default window icon.
#pragma once

#include "base/result.hpp"
#include "base/semver.hpp"
#include "base/url.hpp"
#include "host/json.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::config {

// The build-time settings the built-in data is made from (see config/settings.hpp.in).
struct Settings {
  std::string web_client_base;  // scheme and host, no trailing slash
  std::string identifier;       // reverse-DNS of the web client's host
  std::string updater_pubkey;   // Base64 of the release-signing public-key file
  std::string tagline;
  std::string dev_url;
  std::string driver_vendor_base;  // scheme and host of the computer-use driver's vendor
};

// The values this build was configured with.
Settings shipped_settings();

inline constexpr const char* kProductName = "KIV";
inline constexpr const char* kVersionText = "0.2.46";
inline constexpr const char* kAuthors = "TEMBRA";
inline constexpr const char* kPackageName = "kiv-desktop";
inline constexpr const char* kFrontendDist = "./splash";
inline constexpr const char* kUpdaterEndpointPath =
    "/api/desktop/latest?target={{target}}&arch={{arch}}&current={{current_version}}";

struct IdentityConfig {
  std::string product_name;  // window titles, tray tooltip
  std::string version;       // the version as text
  std::string identifier;    // names the per-user application directories
};

struct SecurityConfig {
  std::optional<std::string> content_security_policy;      // none: pages are served without one
  std::optional<std::string> dev_content_security_policy;  // none
  bool freeze_prototype = false;
  bool asset_protocol = false;
  std::vector<std::string> asset_protocol_scope;                        // empty
  std::vector<host::Json> capabilities;                                 // none: the grants are precomputed
  std::vector<std::pair<std::string, std::string>> extra_page_headers;  // none
  bool page_isolation = false;
};

struct AppConfig {
  std::vector<host::Json> declared_windows;      // none: every window is made by code
  std::optional<host::Json> declared_tray_icon;  // none: the tray entry is made by code
  bool global_script_object = true;              // the script bridge is added to every page
  bool macos_private_api = true;                 // concerns macOS only
  bool gtk_app_id_from_identifier = false;
  SecurityConfig security;
};

struct BuildConfig {
  std::string dev_url;      // as configured
  ParsedUrl dev_url_parts;  // the same, parsed
  std::string frontend_dist;
};

struct BundleConfig {
  bool active = true;
  std::vector<std::string> icons;  // the first is the default window icon
};

// Each framework service's configuration, by service name.
class PluginsConfig {
 public:
  void add(std::string name, host::Json value) { entries_.insert_or_assign(std::move(name), std::move(value)); }
  // The service's configuration; nullptr for a service that has none.
  const host::Json* get(std::string_view name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
  }
  const std::map<std::string, host::Json, std::less<>>& entries() const { return entries_; }

 private:
  std::map<std::string, host::Json, std::less<>> entries_;
};

struct BuiltinConfig {
  IdentityConfig identity;
  AppConfig app;
  BuildConfig build;
  BundleConfig bundle;
  PluginsConfig plugins;
};

struct PackageIdentity {
  std::string display_name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Builders; they fail only when a constant or setting does not parse.
Result<BuiltinConfig> build_builtin_config(const Settings& settings);
Result<PackageIdentity> build_package_identity(const Settings& settings);

// The default window icon: the image of icons/32x32.png as 8-bit RGBA, rows from the top.
inline constexpr int kDefaultWindowIconSize = 32;
std::span<const std::uint8_t, kDefaultWindowIconSize * kDefaultWindowIconSize * 4> default_window_icon();

}  // namespace kiv::config
