// Comparing a Result's outcome in tests: the failure's message, or nothing when it succeeded.
#pragma once

#include "base/result.hpp"

#include <optional>
#include <string>

namespace kiv::test {

template <class T>
std::optional<std::string> failure_of(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error().message;
}

}  // namespace kiv::test
