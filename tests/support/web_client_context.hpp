// A host context like the program's for a web client at a given origin: the shipped permission
// tables decide every call.
#pragma once

#include "config/permissions/authority.hpp"
#include "host/app.hpp"

#include <memory>
#include <stdexcept>
#include <string>

namespace kiv::test {

inline host::HostContext web_client_context(const std::string& origin, std::string identifier) {
  auto built = config::build_command_authority(origin);
  if (!built) throw std::runtime_error("the permission tables do not build: " + built.error().message);
  auto authority = std::make_shared<const config::CommandAuthority>(std::move(built).value());
  host::HostContext context;
  context.product_name = "KIV";
  context.version = "0.2.46";
  context.identifier = std::move(identifier);
  context.web_client_base = origin;
  context.admission = [authority](const host::AdmissionRequest& request) { return authority->admit(request); };
  return context;
}

}  // namespace kiv::test
