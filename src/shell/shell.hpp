// The program's start: assembles, builds and runs the application.
#pragma once

#include "base/result.hpp"

#include <functional>
#include <memory>
#include <string>

namespace kiv::config {
struct BuiltinContext;
}

namespace kiv::shell {

using ContextBuilder = std::function<Result<std::shared_ptr<const config::BuiltinContext>>()>;

// Runs `builder` on a thread of its own with an 8 MiB stack and waits for it. When it fails,
// one line goes to standard error and the process ends with status 101, before any window.
std::shared_ptr<const config::BuiltinContext> build_context(const ContextBuilder& builder);

// Never returns normally except with the process's exit status.
int run(int argc, char** argv);

}  // namespace kiv::shell
