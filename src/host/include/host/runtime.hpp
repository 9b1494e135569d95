// The async run time: an Asio io_context served by a pool of worker threads, on which
// asynchronous commands and long-lived tasks run as C++20 coroutines (host::Task). A source
// that awaits Asio's operations includes this header and passes `use_task` as their completion
// token; a source that only awaits other tasks needs host/task.hpp alone.
#pragma once

// Only the parts of Asio this header uses: a source that waits on sockets, timers or pipes
// includes those itself.
#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error_code.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>

#include "host/async_mutex.hpp"
#include "host/blocking.hpp"
#include "host/task.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace kiv::host {

namespace detail {

// The owner of one spawned chain of tasks and the executor it runs on. Held only by what can
// resume the chain; the last holder gone, the chain's frames are destroyed.
struct TaskChain : std::enable_shared_from_this<TaskChain> {
  explicit TaskChain(asio::any_io_executor on) : executor(std::move(on)) {}
  asio::any_io_executor executor;
  Task<void> root;
};

}  // namespace detail

// Starts `task` in a chain of its own on `executor`. `on_done` (if any) sees how it ended: null,
// or what escaped it. A chain still waiting when its executor's context is shut down is
// destroyed unfinished, and `on_done` is not called.
void spawn(asio::any_io_executor executor, Task<void> task, std::function<void(std::exception_ptr)> on_done = {});

// The completion token that makes an Asio operation awaitable in a task: `co_await
// socket.async_read_some(buffer, use_task)`. As for Asio's own coroutines, an error code or
// exception as the first result is thrown; what remains is the value (several as a tuple).
struct UseTask {};
inline constexpr UseTask use_task;

// The executor the awaiting task runs on.
inline auto this_executor() {
  struct Awaiter : detail::ChainOf {
    asio::any_io_executor await_resume() noexcept { return chain->executor; }
  };
  return Awaiter{};
}

// A deadline for the waits of a task that runs on a strand: when it passes before the deadline
// is disarmed, `on_expiry` runs on that strand (to close or cancel what is waited on, so every
// wait ends) and passed() turns true. Made, asked and disarmed on the same strand; disarmed when
// it goes, so `on_expiry` may use what the task holds.
class Deadline {
 public:
  Deadline(asio::any_io_executor strand, std::chrono::steady_clock::time_point at, std::function<void()> on_expiry);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool passed() const;
  void disarm();

 private:
  struct Watch;
  std::unique_ptr<Watch> watch_;
};

class Runtime {
 public:
  // At least four workers, more on bigger machines.
  explicit Runtime(unsigned workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts `task` detached. An exception escaping it is swallowed after `on_error` sees it.
  void start(Task<void> task, std::function<void(std::exception_ptr)> on_error = {});

  // Ends the workers, then destroys every task still pending (queued, or waiting on a socket,
  // pipe or timer). A pending task may hold what owns this run time (the app), so leaving it
  // to the context's own destruction would keep both alive for good.
  void stop();

 private:
  // Makes the context's shutdown callable before its destruction: I/O objects owned elsewhere
  // must stay destroyable after their tasks are gone.
  class Context : public asio::io_context {
   public:
    using asio::io_context::shutdown;
  };

  Context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
};

namespace detail {

// Moves the awaiting task's chain onto its (possibly changed) executor.
struct Hop : ChainOf {
  template <class P>
  void await_suspend(std::coroutine_handle<P> self) {
    Resumption(self.promise().chain(), self).post();
  }
  void await_resume() noexcept {}
};

template <class T>
struct Outcome {
  std::optional<T> value;
  T take() { return std::move(*value); }
};
template <>
struct Outcome<void> {
  void take() {}
};

}  // namespace detail

// Runs `task` on `executor` (a strand, say) and awaits it there; the awaiting task goes on on
// its own executor.
template <class T>
Task<T> on_executor(asio::any_io_executor executor, Task<T> task) {
  detail::TaskChain* chain = co_await detail::ChainOf{};
  asio::any_io_executor previous = std::exchange(chain->executor, std::move(executor));
  co_await detail::Hop{};
  detail::Outcome<T> outcome;
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      outcome.value.emplace(co_await std::move(task));
    }
  } catch (...) {
    error = std::current_exception();
  }
  chain->executor = std::move(previous);
  co_await detail::Hop{};
  if (error) std::rethrow_exception(error);
  co_return outcome.take();
}

// Runs `task` on a strand of its own and awaits it. For work whose waits cancel one another
// (a read raced against a timer, say): cancellation must not cross worker threads.
template <class T>
Task<T> on_own_strand(Task<T> task) {
  auto executor = co_await this_executor();
  co_return co_await on_executor(asio::make_strand(executor), std::move(task));
}

namespace detail {

// What all_of shares with the tasks it runs.
template <class T>
struct AllOf {
  std::mutex mutex;
  std::size_t left = 0;
  std::vector<std::optional<T>> values;
  std::exception_ptr error;
  Resumption waiter;
};

template <class T>
Task<void> one_of_all(std::shared_ptr<AllOf<T>> shared, std::size_t index, Task<T> task) {
  std::optional<T> value;
  std::exception_ptr error;
  try {
    value.emplace(co_await std::move(task));
  } catch (...) {
    error = std::current_exception();
  }
  Resumption waiter;
  {
    std::lock_guard lock(shared->mutex);
    shared->values[index] = std::move(value);
    if (error && !shared->error) shared->error = error;
    if (--shared->left == 0) waiter = std::move(shared->waiter);
  }
  std::move(waiter).post();
}

// Suspends the awaiting task and starts the tasks. A class, not a lambda: GCC 12 mishandles a
// lambda that captures a coroutine's own parameters.
template <class T>
class StartAll {
 public:
  StartAll(std::shared_ptr<AllOf<T>> shared, std::vector<Task<T>> tasks)
      : shared_(std::move(shared)), tasks_(std::move(tasks)) {}
  bool await_ready() noexcept { return tasks_.empty(); }
  template <class P>
  void await_suspend(std::coroutine_handle<P> self) {
    // Everything onto the stack first: the last task to end may resume the awaiting one before
    // this loop is done.
    auto shared = std::move(shared_);
    auto tasks = std::move(tasks_);
    TaskChain* chain = self.promise().chain();
    auto executor = chain->executor;
    shared->waiter = Resumption(chain, self);
    for (std::size_t i = 0; i < tasks.size(); ++i) spawn(executor, one_of_all(shared, i, std::move(tasks[i])));
  }
  void await_resume() noexcept {}

 private:
  std::shared_ptr<AllOf<T>> shared_;
  std::vector<Task<T>> tasks_;
};

}  // namespace detail

// Runs `tasks` at once, each in a chain of its own on the awaiting task's executor, and resumes
// once all have ended, with their values in order (or rethrowing the first that failed).
template <class T>
Task<std::vector<T>> all_of(std::vector<Task<T>> tasks) {
  auto shared = std::make_shared<detail::AllOf<T>>();
  shared->left = tasks.size();
  shared->values.resize(tasks.size());
  detail::StartAll<T> start(shared, std::move(tasks));
  co_await start;
  if (shared->error) std::rethrow_exception(shared->error);
  std::vector<T> values;
  values.reserve(shared->values.size());
  for (auto& value : shared->values) values.push_back(std::move(*value));
  co_return values;
}

}  // namespace kiv::host

namespace kiv::host::detail {

// Turns an operation's results into what co_await gives: an error code or exception in front is
// thrown, the rest returned.
template <class... Results>
struct Unpack {
  static auto value(std::tuple<Results...>&& results) {
    if constexpr (sizeof...(Results) == 0) {
      return;
    } else if constexpr (sizeof...(Results) == 1) {
      return std::move(std::get<0>(results));
    } else {
      return std::move(results);
    }
  }
};
template <class... Rest>
struct Unpack<asio::error_code, Rest...> {
  static auto value(std::tuple<asio::error_code, Rest...>&& results) {
    if (auto error = std::get<0>(results)) asio::detail::throw_error(error);
    return Unpack<Rest...>::value(std::apply(
        [](asio::error_code, Rest&&... rest) { return std::tuple<Rest...>(std::move(rest)...); }, std::move(results)));
  }
};
template <class... Rest>
struct Unpack<std::exception_ptr, Rest...> {
  static auto value(std::tuple<std::exception_ptr, Rest...>&& results) {
    if (auto error = std::get<0>(results)) std::rethrow_exception(error);
    return Unpack<Rest...>::value(
        std::apply([](std::exception_ptr, Rest&&... rest) { return std::tuple<Rest...>(std::move(rest)...); },
                   std::move(results)));
  }
};

// The completion handler of an awaited operation: keeps the results, then resumes the task in
// place (Asio calls it through the task's executor).
template <class... Results>
class ResumeHandler {
 public:
  using executor_type = asio::any_io_executor;

  ResumeHandler(Resumption resumption, asio::any_io_executor executor, std::optional<std::tuple<Results...>>* slot)
      : resumption_(std::move(resumption)), executor_(std::move(executor)), slot_(slot) {}

  executor_type get_executor() const noexcept { return executor_; }

  template <class... Args>
  void operator()(Args&&... results) {
    slot_->emplace(std::forward<Args>(results)...);
    std::move(resumption_).resume_here();
  }

 private:
  Resumption resumption_;
  asio::any_io_executor executor_;
  std::optional<std::tuple<Results...>>* slot_;
};

// What `co_await operation(..., use_task)` awaits. The operation starts once the task is
// suspended; it starts from the stack, since the task may be resumed (and end) on another
// thread before the start returns. One type per signature, whatever the operation: Asio's
// adapters (redirect_error, as_tuple) name it.
template <class... Results>
class Operation {
 public:
  using Start = std::move_only_function<void(ResumeHandler<Results...>)>;
  explicit Operation(Start start) : start_(std::move(start)) {}

  bool await_ready() noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> self) {
    TaskChain* chain = self.promise().chain();
    Start start = std::move(start_);
    start(ResumeHandler<Results...>(Resumption(chain, self), chain->executor, &results_));
  }
  auto await_resume() { return Unpack<Results...>::value(std::move(*results_)); }

 private:
  Start start_;
  std::optional<std::tuple<Results...>> results_;
};

}  // namespace kiv::host::detail

template <class... Results>
class asio::async_result<kiv::host::UseTask, void(Results...)> {
 public:
  using return_type = kiv::host::detail::Operation<std::decay_t<Results>...>;

  template <class Initiation, class... Args>
  static return_type initiate(Initiation&& initiation, kiv::host::UseTask, Args&&... args) {
    using Handler = kiv::host::detail::ResumeHandler<std::decay_t<Results>...>;
    return return_type(
        [initiation = std::decay_t<Initiation>(std::forward<Initiation>(initiation)),
         args = std::tuple<std::decay_t<Args>...>(std::forward<Args>(args)...)](Handler handler) mutable {
          std::apply([&](auto&... each) { std::move(initiation)(std::move(handler), std::move(each)...); }, args);
        });
  }
};
