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
// that runs it whenever the queue holds some. A post to an empty queue from another thread wakes
// the loop once; work posted while some is waiting joins the queue without another wake-up, and
// no source is made or freed per post. Never destroyed: work left when the process ends is
// dropped unrun, as it would be with a source of its own.
struct UiQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> work;
  std::atomic<bool> pending{false};  // `work` is not empty; written under the lock
  GSource* source = nullptr;
};

UiQueue& ui_queue();

// Asked by the loop before and after each wait: no timer, no descriptor, only the queue.
gboolean has_work(GSource*, gint* timeout) {
  *timeout = -1;
  return ui_queue().pending.load();
}

gboolean has_work_now(GSource*) { return ui_queue().pending.load(); }

// Runs what was queued when this turn of the loop began, one item at a time. What is posted
// meanwhile waits for the next turn, so a steady stream of posts never keeps the loop from its
// other sources (input, drawing). While items are left the source stays ready, so a nested loop
// in one of them goes on with the next.
gboolean run_queued(GSource*, GSourceFunc, gpointer) {
  auto& queue = ui_queue();
  std::size_t turn = 0;
  {
    std::lock_guard lock(queue.mutex);
    turn = queue.work.size();
  }
  for (; turn > 0; --turn) {
    std::function<void()> work;
    {
      std::lock_guard lock(queue.mutex);
      if (queue.work.empty()) break;  // a nested loop ran the rest
      work = std::move(queue.work.front());
      queue.work.pop_front();
      if (queue.work.empty()) queue.pending = false;
    }
    work();
  }
  return G_SOURCE_CONTINUE;
}

GSourceFuncs g_queue_funcs = {has_work, has_work_now, run_queued, nullptr, nullptr, nullptr};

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

}  // namespace

void mark_ui_thread() { g_ui_thread = std::this_thread::get_id(); }

bool on_ui_thread() { return g_ui_thread.load() == std::this_thread::get_id(); }

void close_ui_thread_queue() { g_loop_closed = true; }

void run_or_post_to_ui_thread(std::function<void()> work) {
  if (on_ui_thread()) {
    work();
  } else {
    (void)post_to_ui_thread(std::move(work));
  }
}

Result<> post_to_ui_thread(std::function<void()> work) {
  if (g_loop_closed) return fail("the event loop has shut down");
  auto& queue = ui_queue();
  bool was_pending;
  {
    std::lock_guard lock(queue.mutex);
    queue.work.push_back(std::move(work));
    was_pending = queue.pending.exchange(true);
  }
  // The thread that runs the loop asks the source before it waits again; any other wakes it.
  if (!was_pending && !g_main_context_is_owner(g_main_context_default()))
    g_main_context_wakeup(g_main_context_default());
  return {};
}

}  // namespace kiv::host
