// Waiting for a condition in a test. The machine may be loaded, so the deadline is generous: a
// test that passes never reaches it.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kiv::test {

inline constexpr std::chrono::seconds kPatience{60};

// Polls `done` from this thread, running no main loop, until it holds; at the deadline, the
// answer of one last try.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kiv::test
