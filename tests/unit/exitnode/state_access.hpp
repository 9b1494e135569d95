// Reaches into ExitState to fail an operation while it holds the lock, which nothing a page can
// send does on purpose.
#pragma once

#include "exitnode/exitnode.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace kiv::exitnode {

struct ExitStateTestAccess {
  // Fails an operation part-way while it holds the lock, as an allocation failure would.
  static void fail_while_locked(ExitState& state) {
    EXPECT_THROW(state.locked([](auto&) { throw std::runtime_error("failed part-way"); }), std::runtime_error);
  }

  // The streams the state holds now, to watch for their end.
  static std::vector<std::weak_ptr<Stream>> streams(const ExitState& state) {
    std::lock_guard lock(state.mutex_);
    std::vector<std::weak_ptr<Stream>> held;
    for (const auto& [id, entry] : state.streams_) held.push_back(entry.events);
    return held;
  }
};

}  // namespace kiv::exitnode
