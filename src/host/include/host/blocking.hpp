// Blocking work awaited by a task without holding one of the run time's workers.
#pragma once

#include "host/task.hpp"

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace kiv::host {

namespace detail {

// Runs `work` on a thread of its own and resumes the awaiting task on its executor with the
// result (or with what the work threw).
template <class F>
class BlockingCall {
 public:
  using R = std::invoke_result_t<F>;
  explicit BlockingCall(F work) : work_(std::move(work)) {}

  bool await_ready() noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> self) {
    std::thread([this, resumption = Resumption(self.promise().chain(), self)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          work_();
        } else {
          result_.emplace(work_());
        }
      } catch (...) {
        error_ = std::current_exception();
      }
      std::move(resumption).post();
    }).detach();
  }
  R await_resume() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<R>) return std::move(*result_);
  }

 private:
  struct Nothing {};
  F work_;
  std::optional<std::conditional_t<std::is_void_v<R>, Nothing, R>> result_;
  std::exception_ptr error_;
};

}  // namespace detail

// Runs blocking work that has no time limit on a thread of its own, off the worker pool, and
// resumes the awaiting task with its result (or rethrows what it threw).
template <class F>
auto run_blocking(F work) -> Task<std::invoke_result_t<F>> {
  // Named: GCC 12 may destroy a temporary of a co_await expression twice.
  detail::BlockingCall<F> call(std::move(work));
  co_return co_await call;
}

}  // namespace kiv::host
