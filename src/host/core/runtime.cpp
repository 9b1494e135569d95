#include "host/runtime.hpp"

#include <algorithm>

namespace kiv::host {

Runtime::Runtime(unsigned workers) : guard_(asio::make_work_guard(io_)) {
  if (workers == 0) workers = std::max(4u, std::thread::hardware_concurrency());
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::start(Task<void> task, std::function<void(std::exception_ptr)> on_error) {
  asio::co_spawn(io_, std::move(task), [on_error = std::move(on_error)](std::exception_ptr error) {
    if (error && on_error) on_error(error);
  });
}

void Runtime::stop() {
  guard_.reset();
  io_.stop();
  bool called_from_worker = false;
  for (auto& worker : workers_) {
    if (worker.joinable()) {
      if (worker.get_id() == std::this_thread::get_id()) {
        worker.detach();
        called_from_worker = true;
      } else {
        worker.join();
      }
    }
  }
  workers_.clear();
  // Only once no worker can touch a task frame any more.
  if (!called_from_worker) io_.shutdown();
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  // Named before the co_await: GCC 12 destroys a lambda written inline in the co_await
  // expression twice.
  auto initiation = [this](auto handler) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto resume = [shared]() mutable {
      auto executor = asio::get_associated_executor(*shared);
      asio::post(executor, [shared]() mutable { std::move(*shared)(); });
    };
    std::unique_lock lock(mutex_);
    if (!locked_) {
      locked_ = true;
      lock.unlock();
      resume();
      return;
    }
    waiters_.push_back(std::move(resume));
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
  // Either free at once or handed over by unlock() without ever being released.
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

}  // namespace kiv::host
