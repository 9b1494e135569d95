// The coroutine type of asynchronous commands and long-lived tasks, free of Asio's headers: a
// source that only awaits other tasks (or blocking work, or a pause) includes this alone. A
// source that awaits sockets, pipes or timers includes host/runtime.hpp, which teaches Asio's
// operations to resume a task.
//
// A task starts only when awaited or spawned. The tasks one spawn awaits, one inside the other,
// form a chain that runs like one thread: it shares one executor and one owner. Whatever will
// resume the chain (a completion handler, a posted wake-up) holds that owner, so a chain nobody
// can resume any more — its handler dropped when the run time stops — is destroyed, frames and
// locals with it.
#pragma once

#include <chrono>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace kiv::host {

template <class T = void>
class Task;

namespace detail {

// The owner of one spawned chain; defined beside the run time.
struct TaskChain;

// A suspended chain's claim to be resumed on its executor. Dropping it unused ends the chain
// when nothing else can resume it.
class Resumption {
 public:
  Resumption() = default;
  Resumption(TaskChain* chain, std::coroutine_handle<> handle);
  Resumption(Resumption&&) noexcept = default;
  Resumption& operator=(Resumption&&) noexcept = default;
  ~Resumption();

  // Resumes the chain on a worker of its executor.
  void post() &&;
  // Resumes the chain here, on the calling thread.
  void resume_here() &&;

 private:
  std::shared_ptr<TaskChain> chain_;
  std::coroutine_handle<> handle_;
};

class PromiseBase {
 public:
  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
      // Back to the awaiting task in the same thread of control; the chain's root has none.
      if (auto next = self.promise().continuation_) return next;
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error_ = std::current_exception(); }

  TaskChain* chain() const { return chain_; }
  // Makes this task the root of `chain`; awaited tasks take their awaiter's chain.
  void set_chain(TaskChain* chain) { chain_ = chain; }

 protected:
  void rethrow_if_failed() {
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

 private:
  template <class>
  friend class kiv::host::Task;

  std::coroutine_handle<> continuation_;
  TaskChain* chain_ = nullptr;
  std::exception_ptr error_;
};

template <class T>
class Promise : public PromiseBase {
 public:
  Task<T> get_return_object() noexcept;
  void return_value(T value) { value_.emplace(std::move(value)); }
  T take() {
    rethrow_if_failed();
    return std::move(*value_);
  }

 private:
  std::optional<T> value_;
};

template <>
class Promise<void> : public PromiseBase {
 public:
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() { rethrow_if_failed(); }
};

// Reads the awaiting task's promise without suspending it.
struct ChainOf {
  bool await_ready() noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> self) noexcept {
    chain = self.promise().chain();
    return false;
  }
  TaskChain* await_resume() noexcept { return chain; }
  TaskChain* chain = nullptr;
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle handle) noexcept : handle_(handle) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  ~Task() {
    if (handle_) handle_.destroy();
  }

  // Awaiting runs the task in the awaiting task's chain, then resumes the awaiter.
  bool await_ready() const noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> awaiter) noexcept {
    detail::PromiseBase& promise = handle_.promise();
    promise.continuation_ = awaiter;
    promise.chain_ = awaiter.promise().chain();
    return handle_;
  }
  T await_resume() { return handle_.promise().take(); }

  // The coroutine itself, still owned by this task.
  Handle handle() const { return handle_; }

 private:
  Handle handle_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(Task<T>::Handle::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(Task<void>::Handle::from_promise(*this));
}
}  // namespace detail

// Suspends the awaiting task and hands `start` the task's resumption: the task goes on once
// that is posted (or resumed in place), and ends unresumed if it is dropped. `start` runs on the
// stack, not in the task's frame, so it may hand the resumption to another thread at once.
template <class F>
class Suspension {
 public:
  explicit Suspension(F start) : start_(std::move(start)) {}
  bool await_ready() noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> self) {
    F start = std::move(start_);
    std::move(start)(detail::Resumption(self.promise().chain(), self));
  }
  void await_resume() noexcept {}

 private:
  F start_;
};

template <class F>
Suspension<F> suspend_with(F start) {
  return Suspension<F>(std::move(start));
}

// Suspends the awaiting task for `span` without holding a worker.
Task<void> sleep_for(std::chrono::steady_clock::duration span);

}  // namespace kiv::host
