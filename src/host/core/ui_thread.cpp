#include "host/ui_thread.hpp"

#include "host/gobject.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace kiv::host {
namespace {

std::atomic<std::thread::id> g_ui_thread{};
std::atomic<bool> g_loop_closed{false};

gboolean run_posted(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  (*work)();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void mark_ui_thread() { g_ui_thread = std::this_thread::get_id(); }

bool on_ui_thread() { return g_ui_thread.load() == std::this_thread::get_id(); }

void close_ui_thread_queue() { g_loop_closed = true; }

Result<> post_to_ui_thread(std::function<void()> work) {
  if (g_loop_closed) return fail("the event loop has shut down");
  auto* boxed = new std::function<void()>(std::move(work));
  GOwned<GSource, g_source_unref> source(g_idle_source_new());
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(source.get(), run_posted, boxed, free_posted);
  g_source_attach(source.get(), g_main_context_default());
  return {};
}

}  // namespace kiv::host
