// The hop onto the GTK main thread. Every GTK and WebKit call happens there.
#pragma once

#include "base/result.hpp"

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace kiv::host {

// Remembers the calling thread as the UI thread. Called once by the app before the loop runs.
void mark_ui_thread();
bool on_ui_thread();

// Queues `work` to run on the UI thread. Fails (with the platform's text) once the event loop
// has shut down; then `work` is dropped unrun.
Result<> post_to_ui_thread(std::function<void()> work);
// Runs `work` at once when called on the UI thread, else queues it there (see post_to_ui_thread:
// once the loop has ended it is dropped unrun).
void run_or_post_to_ui_thread(std::function<void()> work);
// Called by the app when its loop ends: later posts fail instead of queuing forever.
void close_ui_thread_queue();

// Runs `work` on the UI thread and waits for its result. Runs inline when already there.
// Must never be called while holding a lock that UI-thread code may wait for.
template <class F>
auto run_on_ui_thread(F&& work) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (on_ui_thread()) return work();
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
  auto result = task->get_future();
  if (auto posted = post_to_ui_thread([task] { (*task)(); }); !posted) {
    throw std::runtime_error(posted.error().message);
  }
  return result.get();
}

}  // namespace kiv::host
