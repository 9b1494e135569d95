#include "config/context.hpp"

#include "config/settings.hpp"

namespace kiv::config {

std::shared_ptr<const BuiltinContext> inner(std::string*) {
  auto context = std::make_shared<BuiltinContext>();
  context->product_name = "KIV";
  context->version = "0.2.46";
  context->identifier = settings::kIdentifier;
  context->web_client_base = settings::kWebClientBase;
  context->staging_web_client_base = settings::kStagingWebClientBase;
  context->admission = host::admit_local_only;
  return context;
}

host::HostContext host_context(const std::shared_ptr<const BuiltinContext>& context) {
  host::HostContext host;
  host.product_name = context->product_name;
  host.version = context->version;
  host.identifier = context->identifier;
  host.web_client_base = context->web_client_base;
  host.staging_web_client_base = context->staging_web_client_base;
  host.icon_rgba = context->default_icon_rgba;
  host.icon_width = context->icon_width;
  host.icon_height = context->icon_height;
  host.pages = context->pages;
  host.admission = context->admission;
  return host;
}

}  // namespace kiv::config
