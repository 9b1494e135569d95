// The bytes that readers of all streams together may hold between reading them and the page
// having them. A reader takes room for a whole read before it reads, gives back what the read
// did not use at once, and the rest once the page has received it. Readers that find no room
// are served in the order they asked, and meanwhile read nothing, so TCP slows their peers down.
#pragma once

#include "exitnode/wakeup.hpp"

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace kiv::exitnode {

class ReadBudget {
 public:
  explicit ReadBudget(std::size_t capacity) : available_(capacity) {}

  // Takes `size` bytes when they are there and no earlier reader waits; otherwise puts `waiter`
  // in line (once), to be woken when it may try again, and returns false.
  bool try_take(std::size_t size, Wakeup& waiter);
  // Leaves the line (a reader that stops waiting).
  void leave(Wakeup& waiter);
  void give_back(std::size_t size);
  std::size_t available() const;

 private:
  void wake_first();  // under mutex_

  mutable std::mutex mutex_;
  std::size_t available_;
  std::deque<std::pair<Wakeup*, std::size_t>> line_;
};

}  // namespace kiv::exitnode
