#include "config/context.hpp"

namespace kiv::config {

struct BuiltinContext {};

std::shared_ptr<const BuiltinContext> inner(std::string*) { return std::make_shared<BuiltinContext>(); }

}  // namespace kiv::config
