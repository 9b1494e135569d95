// Reaches into ExitState to fail an operation while it holds the lock, which nothing a page can
// send does on purpose.
#pragma once

#include "exitnode/exitnode.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kiv::exitnode {

struct ExitStateTestAccess {
  // Fails an operation part-way while it holds the lock, as an allocation failure would.
  static void fail_while_locked(ExitState& state) {
    EXPECT_THROW(state.locked([](auto&) { throw std::runtime_error("failed part-way"); }), std::runtime_error);
  }
};

}  // namespace kiv::exitnode
