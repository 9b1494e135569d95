// A coroutine's wait that any thread can end: the relay's tasks park on one while a condition
// they check under some other lock does not hold (a chunk to write, room for more bytes).
#pragma once

#include "host/runtime.hpp"

#include <asio/steady_timer.hpp>

#include <mutex>

namespace kiv::exitnode {

// Remembers a wake() that comes while nobody waits, so a waiter that checked its condition just
// before the wake does not sleep through it. One waiter at a time.
class Wakeup {
 public:
  explicit Wakeup(asio::any_io_executor executor) : timer_(std::move(executor)) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Returns once wake() has been called since the last wait returned (at once if it was).
  host::Task<void> wait();
  // Thread-safe.
  void wake();

 private:
  std::mutex mutex_;
  bool woken_ = false;
  bool waiting_ = false;
  // Sleeps until cancelled. Touched only under `mutex_`; the pending wait belongs to the run
  // time, so a wait still pending when the run time goes is destroyed with it.
  asio::steady_timer timer_;
};

}  // namespace kiv::exitnode
