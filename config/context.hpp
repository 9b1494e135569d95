// The built-in context: the immutable bundle of data the program starts from.
#pragma once

#include "host/app.hpp"

#include <memory>
#include <optional>
#include <string>

namespace kiv::config {

struct BuiltinContext;

// Builds the context from the shipped constants. Fails (with the reason) only when a
// constant does not parse.
std::shared_ptr<const BuiltinContext> inner(std::string* error);

}  // namespace kiv::config
