#include "host/runtime.hpp"

#include <asio/steady_timer.hpp>

#include <algorithm>

namespace kiv::host {

namespace detail {

Resumption::Resumption(TaskChain* chain, std::coroutine_handle<> handle)
    : chain_(chain->shared_from_this()), handle_(handle) {}

Resumption::~Resumption() = default;

void Resumption::post() && {
  if (!chain_) return;
  auto executor = chain_->executor;
  // The posted work holds the chain: if the context is shut down before it runs, the chain goes.
  asio::post(executor, [resumption = std::move(*this)]() mutable { std::move(resumption).resume_here(); });
}

void Resumption::resume_here() && {
  if (!chain_) return;
  // Held until the chain suspends again (or ends): whatever will resume it then holds it too.
  std::shared_ptr<TaskChain> held = std::move(chain_);
  std::exchange(handle_, {}).resume();
}

namespace {
Task<void> run_root(Task<void> task, std::function<void(std::exception_ptr)> on_done) {
  std::exception_ptr error;
  try {
    co_await std::move(task);
  } catch (...) {
    error = std::current_exception();
  }
  if (on_done) on_done(error);
}
}  // namespace

}  // namespace detail

void spawn(asio::any_io_executor executor, Task<void> task, std::function<void(std::exception_ptr)> on_done) {
  auto chain = std::make_shared<detail::TaskChain>(std::move(executor));
  chain->root = detail::run_root(std::move(task), std::move(on_done));
  auto root = chain->root.handle();
  root.promise().set_chain(chain.get());
  detail::Resumption(chain.get(), root).post();
}

Task<void> sleep_for(std::chrono::steady_clock::duration span) {
  asio::steady_timer timer(co_await this_executor(), span);
  co_await timer.async_wait(use_task);
}

// The timer's handler may run after the deadline has gone: what it reads is shared with it.
struct Deadline::Watch {
  struct Shared {
    bool passed = false;
    bool disarmed = false;
    std::function<void()> on_expiry;
  };
  Watch(asio::any_io_executor strand, std::chrono::steady_clock::time_point at) : timer(std::move(strand), at) {}
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  asio::steady_timer timer;
};

Deadline::Deadline(asio::any_io_executor strand, std::chrono::steady_clock::time_point at,
                   std::function<void()> on_expiry)
    : watch_(std::make_unique<Watch>(std::move(strand), at)) {
  watch_->shared->on_expiry = std::move(on_expiry);
  watch_->timer.async_wait([shared = watch_->shared](asio::error_code error) {
    if (error || shared->disarmed) return;
    shared->passed = true;
    shared->on_expiry();
  });
}

Deadline::~Deadline() { disarm(); }

bool Deadline::passed() const { return watch_->shared->passed; }

void Deadline::disarm() {
  if (watch_->shared->disarmed) return;
  watch_->shared->disarmed = true;
  watch_->shared->on_expiry = nullptr;
  watch_->timer.cancel();
}

Runtime::Runtime(unsigned workers) : guard_(asio::make_work_guard(io_)) {
  if (workers == 0) workers = std::max(4u, std::thread::hardware_concurrency());
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::start(Task<void> task, std::function<void(std::exception_ptr)> on_error) {
  spawn(io_.get_executor(), std::move(task), [on_error = std::move(on_error)](std::exception_ptr error) {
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
  if (auto free = try_lock()) co_return std::move(*free);
  // Named before the co_await: GCC 12 may destroy a temporary of a co_await expression twice.
  auto wait = suspend_with([this](detail::Resumption resumption) {
    std::unique_lock lock(mutex_);
    if (!locked_) {
      locked_ = true;
      lock.unlock();
      std::move(resumption).post();
      return;
    }
    waiters_.push_back(std::move(resumption));
  });
  co_await wait;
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
  detail::Resumption next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  std::move(next).post();
}

}  // namespace kiv::host
