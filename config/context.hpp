// The built-in context: the immutable bundle of data the program starts from.
#pragma once

#include "config/builtin_config.hpp"
#include "config/embedded_pages.hpp"
#include "config/permissions/authority.hpp"
#include "host/app.hpp"

#include <memory>
#include <string>
#include <vector>

namespace kiv::config {

struct BuiltinContext {
  BuiltinConfig config;
  PackageIdentity package;
  // 32 x 32 RGBA, rows from the top: the icon of every window and of the tray.
  std::vector<std::uint8_t> default_window_icon;
  std::shared_ptr<const EmbeddedPages> pages;
  std::shared_ptr<const CommandAuthority> authority;
  std::string web_client_base;
  std::string staging_web_client_base;
};

// Builds the context from the shipped constants. Fails (with the reason) only when a constant
// does not parse; then nothing of it is used.
Result<std::shared_ptr<const BuiltinContext>> inner();
// The same from explicit settings (tests build contexts with other values).
Result<std::shared_ptr<const BuiltinContext>> inner(const Settings& settings, std::string staging_web_client_base);

// What the host needs of it.
host::HostContext host_context(const std::shared_ptr<const BuiltinContext>& context);

}  // namespace kiv::config
