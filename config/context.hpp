// The built-in context: the immutable bundle of data the program starts from.
#pragma once

#include "host/app.hpp"

#include <memory>
#include <optional>
#include <string>

namespace kiv::config {

struct BuiltinContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string web_client_base;
  std::string staging_web_client_base;
  std::vector<std::uint8_t> default_icon_rgba;
  int icon_width = 0, icon_height = 0;
  host::PageSource pages;
  host::AdmissionHook admission;
};

// Builds the context from the shipped constants. Fails (with the reason) only when a
// constant does not parse.
std::shared_ptr<const BuiltinContext> inner(std::string* error);

// What the host needs of it.
host::HostContext host_context(const std::shared_ptr<const BuiltinContext>& context);

}  // namespace kiv::config
