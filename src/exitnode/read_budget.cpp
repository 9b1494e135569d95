/*
 * Shares one byte count among readers in strict arrival order: whoever cannot take its size joins
 * the line, and each change that may let the front proceed wakes it to call try_take again.
 */
#include "exitnode/read_budget.hpp"

#include <algorithm>

namespace kiv::exitnode {

bool ReadBudget::try_take(std::size_t size, Wakeup& waiter) {
  std::lock_guard lock(mutex_);
  const bool first = line_.empty() || line_.front().first == &waiter;
  if (first && available_ >= size) {
    available_ -= size;
    if (!line_.empty()) line_.pop_front();
    // What is left may already suffice for the next in line: with 30000 free and two waiting for
    // 15000, one give_back serves both.
    wake_first();
    return true;
  }
  if (std::none_of(line_.begin(), line_.end(), [&](const auto& entry) { return entry.first == &waiter; })) {
    line_.emplace_back(&waiter, size);
  }
  return false;
}

void ReadBudget::leave(Wakeup& waiter) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(line_.begin(), line_.end(), [&](const auto& entry) { return entry.first == &waiter; });
  if (it == line_.end()) return;
  const bool was_first = it == line_.begin();
  line_.erase(it);
  // The next reader may want less than the one that left.
  if (was_first) wake_first();
}

void ReadBudget::give_back(std::size_t size) {
  std::lock_guard lock(mutex_);
  available_ += size;
  wake_first();
}

std::size_t ReadBudget::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void ReadBudget::wake_first() {
  if (!line_.empty() && available_ >= line_.front().second) line_.front().first->wake();
}

}  // namespace kiv::exitnode
