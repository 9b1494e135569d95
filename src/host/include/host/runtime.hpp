// The async run time: an Asio io_context served by a pool of worker threads, on which
// asynchronous commands and long-lived tasks run as C++20 coroutines.
#pragma once

// Only the parts of Asio this header uses: a source that waits on sockets, timers or awaitable
// operators includes those itself.
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "host/async_mutex.hpp"
#include "host/task.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace kiv::host {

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

// Runs blocking work that has no time limit on a thread of its own, off the worker pool, and
// resumes the awaiting coroutine with the result (or rethrows what the work threw). The result
// type must be default-constructible.
template <class F>
auto run_blocking(F work) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // The completion carries the exception itself, so asio rethrows it at the co_await: no
  // rethrow is written in coroutine code.
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [work = std::move(work)](auto handler) mutable {
          auto executor = asio::get_associated_executor(handler);
          std::thread([work = std::move(work), handler = std::move(handler), executor]() mutable {
            std::exception_ptr error;
            try {
              work();
            } catch (...) {
              error = std::current_exception();
            }
            asio::post(executor, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
          }).detach();
        },
        asio::use_awaitable);
  } else {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
        [work = std::move(work)](auto handler) mutable {
          auto executor = asio::get_associated_executor(handler);
          std::thread([work = std::move(work), handler = std::move(handler), executor]() mutable {
            std::exception_ptr error;
            R value{};
            try {
              value = work();
            } catch (...) {
              error = std::current_exception();
            }
            asio::post(executor, [handler = std::move(handler), error, value = std::move(value)]() mutable {
              std::move(handler)(error, std::move(value));
            });
          }).detach();
        },
        asio::use_awaitable);
  }
}

// Runs `task` on `executor` (a strand, say) and awaits it there.
template <class T, class Executor>
Task<T> on_executor(Executor executor, Task<T> task) {
  // co_spawn hands results over default-constructed first; the optional lets any T through.
  auto wrapped = [](Task<T> inner) -> Task<std::optional<T>> { co_return co_await std::move(inner); };
  std::optional<T> result = co_await asio::co_spawn(executor, wrapped(std::move(task)), asio::use_awaitable);
  co_return std::move(*result);
}

// Runs `task` on a strand of its own and awaits it. For work whose waits cancel one another
// (a read raced against a timer, say): cancellation must not cross worker threads.
template <class T>
Task<T> on_own_strand(Task<T> task) {
  co_return co_await on_executor(asio::make_strand(co_await asio::this_coro::executor), std::move(task));
}

}  // namespace kiv::host
