#include "exitnode/wakeup.hpp"
#include "host/runtime.hpp"

#include <asio/redirect_error.hpp>

namespace kiv::exitnode {

host::Task<void> Wakeup::wait() {
  asio::error_code cancelled;  // the cancel that wakes us
  auto token = asio::redirect_error(host::use_task, cancelled);
  // Named before the co_await: GCC 12 destroys a lambda written inline in the co_await
  // expression twice.
  auto park = [this](auto handler) {
    std::unique_lock lock(mutex_);
    if (woken_) {
      lock.unlock();
      auto executor = asio::get_associated_executor(handler, timer_.get_executor());
      asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(asio::error_code()); });
      return;
    }
    waiting_ = true;
    timer_.expires_at(asio::steady_timer::time_point::max());
    timer_.async_wait(std::move(handler));
  };
  co_await asio::async_initiate<decltype(token), void(asio::error_code)>(std::move(park), token);
  std::lock_guard lock(mutex_);
  waiting_ = false;
  woken_ = false;
}

void Wakeup::wake() {
  std::lock_guard lock(mutex_);
  woken_ = true;
  if (waiting_) timer_.cancel();
}

}  // namespace kiv::exitnode
