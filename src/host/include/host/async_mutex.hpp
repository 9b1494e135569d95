// An awaitable lock, declared without Asio's headers: a state that holds one is defined in a
// source that writes no coroutine.
#pragma once

#include "host/task.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace kiv::host {

// An awaitable mutual-exclusion lock. Waiters are served in arrival order; the lock is never
// held by a thread, only by a coroutine, so holding it across co_await is fine.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->unlock();
    }

   private:
    AsyncMutex* owner_ = nullptr;
  };

  Task<Guard> lock();
  // Takes the lock only when it is free at once.
  std::optional<Guard> try_lock();

 private:
  void unlock();

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<detail::Resumption> waiters_;
};

}  // namespace kiv::host
