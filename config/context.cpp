/*
 * Gathers configuration, package identity, pages, command authority and icon into one shared
 * context, then projects that context into the structure the host runs from. Each fallible step
 * returns its own error at once, so a caller gets either a complete context or none. The pages and
 * the authority sit behind shared pointers, so the host's callbacks can hold on to them without
 * holding the whole context.
 */
#include "config/context.hpp"

#include "config/settings.hpp"

namespace kiv::config {

Result<std::shared_ptr<const BuiltinContext>> inner(const Settings& settings, std::string staging_web_client_base) {
  auto context = std::make_shared<BuiltinContext>();

  auto config = build_builtin_config(settings);
  if (!config) return std::unexpected(config.error());
  context->config = std::move(config).value();

  auto package = build_package_identity(settings);
  if (!package) return std::unexpected(package.error());
  context->package = std::move(package).value();

  context->pages = std::make_shared<const EmbeddedPages>();

  auto authority = build_command_authority(settings.web_client_base);
  if (!authority) return std::unexpected(authority.error());
  context->authority = std::make_shared<const CommandAuthority>(std::move(authority).value());

  auto icon = default_window_icon();
  context->default_window_icon.assign(icon.begin(), icon.end());
  context->web_client_base = settings.web_client_base;
  context->staging_web_client_base = std::move(staging_web_client_base);
  return context;
}

Result<std::shared_ptr<const BuiltinContext>> inner() {
  return inner(shipped_settings(), settings::kStagingWebClientBase);
}

host::HostContext host_context(const std::shared_ptr<const BuiltinContext>& context) {
  host::HostContext host;
  host.product_name = context->config.identity.product_name;
  host.version = context->config.identity.version;
  host.identifier = context->config.identity.identifier;
  host.icon_rgba = context->default_window_icon;
  // The pixel buffer carries no dimensions, so both sides must agree with it: 32 x 32 pixels at 4
  // bytes each is 4096 bytes.
  host.icon_width = kDefaultWindowIconSize;
  host.icon_height = kDefaultWindowIconSize;
  host.pages = page_source(context->pages);
  // The lambda keeps its own reference to the authority, so it can still decide calls after the
  // context has been released.
  host.admission = [authority = context->authority](const host::AdmissionRequest& request) {
    return authority->admit(request);
  };
  host.web_client_base = context->web_client_base;
  host.staging_web_client_base = context->staging_web_client_base;
  // Without an updater entry both updater fields keep their defaults. A missing endpoint list
  // reads as an empty array, and entries that are not strings are skipped.
  if (const host::Json* updater = context->config.plugins.get("updater")) {
    for (const auto& endpoint : updater->value("endpoints", host::Json::array())) {
      if (endpoint.is_string()) host.updater_endpoints.push_back(endpoint.get<std::string>());
    }
    host.updater_pubkey = updater->value("pubkey", "");
  }
  return host;
}

}  // namespace kiv::config
