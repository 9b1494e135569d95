#include "host/ui_thread.hpp"

#include <glib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace kiv::host {
namespace {

std::atomic<std::thread::id> g_ui_thread{};
std::atomic<bool> g_loop_closed{false};

// Work posted to the UI thread, in posting order, and one source on the default main context
// that runs it. A post to an empty queue marks the source ready, which wakes the loop once; work
// posted while some is waiting joins the queue without another wake-up, and no source is made
// or freed per post. Never destroyed: work left when the process ends is dropped unrun, as it
// would be with a source of its own.
struct UiQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> work;
  bool ready = false;  // the source is marked ready; only under the lock
  GSource* source = nullptr;

  void mark_ready(bool now) {
    if (ready == now) return;
    ready = now;
    g_source_set_ready_time(source, now ? 0 : -1);  // safe from any thread; wakes the loop
  }
};

gboolean run_queued(GSource* source, GSourceFunc, gpointer);

GSourceFuncs g_queue_funcs = {nullptr, nullptr, run_queued, nullptr, nullptr, nullptr};

UiQueue& ui_queue() {
  static UiQueue* const queue = [] {
    auto* made = new UiQueue;
    made->source = g_source_new(&g_queue_funcs, sizeof(GSource));
    g_source_set_priority(made->source, G_PRIORITY_DEFAULT);
    // Work that runs a nested loop must not hold up the work queued after it, nor what is
    // posted meanwhile: the nested loop runs this source too.
    g_source_set_can_recurse(made->source, TRUE);
    g_source_set_name(made->source, "kiv: work posted to the UI thread");
    g_source_attach(made->source, g_main_context_default());
    return made;
  }();
  return *queue;
}

// Runs what is queued, one item at a time; the source stays ready while items are left, so a
// nested loop in one of them goes on with the next.
gboolean run_queued(GSource*, GSourceFunc, gpointer) {
  auto& queue = ui_queue();
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(queue.mutex);
      if (queue.work.empty()) {
        queue.mark_ready(false);
        return G_SOURCE_CONTINUE;
      }
      work = std::move(queue.work.front());
      queue.work.pop_front();
      if (queue.work.empty()) queue.mark_ready(false);
    }
    work();
  }
}

}  // namespace

void mark_ui_thread() { g_ui_thread = std::this_thread::get_id(); }

bool on_ui_thread() { return g_ui_thread.load() == std::this_thread::get_id(); }

void close_ui_thread_queue() { g_loop_closed = true; }

Result<> post_to_ui_thread(std::function<void()> work) {
  if (g_loop_closed) return fail("the event loop has shut down");
  auto& queue = ui_queue();
  std::lock_guard lock(queue.mutex);
  queue.work.push_back(std::move(work));
  queue.mark_ready(true);
  return {};
}

}  // namespace kiv::host
