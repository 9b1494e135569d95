// What the app's handle answers: its windows, state, run time, context and the desktop.
#include "host/app.hpp"

#include "host/runtime.hpp"
#include "host/ui_thread.hpp"
#include "webview/application.hpp"
#include "webview/window_factory.hpp"

#include <gtk/gtk.h>

namespace kiv::host {

// The lock covers both the lookup and the copy of the pointer, so a window leaving the map at the
// same moment stays alive for the caller. An unknown label gives null.
std::shared_ptr<WebWindow> AppHost::find_window(std::string_view label) const {
  std::lock_guard lock(application_->windows_mutex);
  auto it = application_->windows.find(label);
  return it == application_->windows.end() ? nullptr : it->second;
}

// A snapshot in label order, the map's own. Callers walk the copy without holding `windows_mutex`,
// which is not recursive: calling find_window while holding it would deadlock.
std::vector<std::shared_ptr<WebWindow>> AppHost::windows() const {
  std::lock_guard lock(application_->windows_mutex);
  std::vector<std::shared_ptr<WebWindow>> out;
  for (const auto& [label, window] : application_->windows) out.push_back(window);
  return out;
}

namespace {
// Builds the window on the UI thread, where every window is built; with `reuse`, a window that
// already has the label is answered instead, looked up in the same step.
Result<std::shared_ptr<WebWindow>> build_window(const std::shared_ptr<Application>& shared, WindowOptions options,
                                                bool reuse) {
  // Answered before the hop, so a headless application never reaches the factory.
  if (shared->headless) return fail("windows are not available in a headless application");
  try {
    // Capturing by reference works because run_on_ui_thread hands back the lambda's own result, so
    // `shared` and `options` outlive the work.
    return run_on_ui_thread([&]() -> Result<std::shared_ptr<WebWindow>> {
      if (reuse) {
        // Two callers may both miss the same label on their own threads. The work of the second
        // then finds here the window built for the first. find_window has released the mutex by
        // the time the factory runs.
        if (auto found = AppHost(shared).find_window(options.label)) return found;
      }
      // The options are moved only here, after the lookup above has read their label.
      return WindowFactory::create(shared, std::move(options));
    });
  } catch (const std::exception& hop_error) {
    // An exception that leaves the hop becomes a failed Result carrying its text, so callers have
    // one kind of failure to handle.
    return fail(hop_error.what());
  }
}
}  // namespace

Result<std::shared_ptr<WebWindow>> AppHost::create_window(WindowOptions options) {
  return build_window(application_, std::move(options), false);
}

Result<std::shared_ptr<WebWindow>> AppHost::find_or_create_window(WindowOptions options) const {
  // Spares the hop when the window already exists. A miss is not final, since another thread may
  // create the window before our work runs; `reuse` therefore makes build_window look again.
  if (auto found = find_window(options.label)) return found;
  return build_window(application_, std::move(options), true);
}

StateRegistry& AppHost::state() const { return application_->states; }

Result<> AppHost::post_to_ui_thread(std::function<void()> work) const {
  // The qualification matters: unqualified, the name would find this member and call itself for
  // ever.
  return host::post_to_ui_thread(std::move(work));
}

void AppHost::start_task(Task<void> task) const { application_->runtime->start(std::move(task)); }

asio::any_io_executor AppHost::executor() const { return application_->runtime->executor(); }

// The reference points into the shared Application, so it is valid only as long as that lives.
const HostContext& AppHost::context() const { return application_->context; }

const AppDirs& AppHost::dirs() const { return application_->dirs; }

std::vector<Monitor> AppHost::monitors() const {
  if (application_->headless) return {};
  return run_on_ui_thread([] {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    // Without a display the list is empty, which primary_monitor passes on as no monitor.
    if (!display) return out;
    int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      Monitor m;
      // GDK may know no model; the name then keeps its default.
      if (const char* model = gdk_monitor_get_model(monitor)) m.name = model;
      GdkRectangle geometry, work_area;
      gdk_monitor_get_geometry(monitor, &geometry);
      gdk_monitor_get_workarea(monitor, &work_area);
      // GDK speaks in its own (logical) pixels: one scale for the whole display on X11.
      const int scale = gdk_monitor_get_scale_factor(monitor);
      // Position and size are both multiplied: at scale 2, a 1280x720 monitor at x = 1280 becomes
      // 2560x1440 at x = 2560.
      m.geometry = {geometry.x * scale, geometry.y * scale, geometry.width * scale, geometry.height * scale};
      m.work_area = {work_area.x * scale, work_area.y * scale, work_area.width * scale, work_area.height * scale};
      m.scale_factor = scale;
      out.push_back(std::move(m));
    }
    return out;
  });
}

// A Monitor carries no GDK handle, so the primary one is found by its index, which matches the
// order in which monitors() filled its list.
std::optional<Monitor> AppHost::primary_monitor() const {
  auto all = monitors();
  if (all.empty()) return std::nullopt;
  if (application_->headless) return all.front();
  // Yields -1 when there is no display, no primary monitor, or none in the list that is the same
  // object.
  int primary = run_on_ui_thread([] {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor) return -1;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      if (gdk_display_get_monitor(display, i) == monitor) return i;
    }
    return -1;
  });
  // The list and the index come from two separate hops, between which a monitor may be unplugged.
  // Index 1 with only one monitor listed gives nothing instead of reading past the end.
  if (primary < 0 || static_cast<std::size_t>(primary) >= all.size()) return std::nullopt;
  return all[static_cast<std::size_t>(primary)];
}

std::optional<Position> AppHost::cursor_position() const {
  if (application_->headless) return std::nullopt;
  return run_on_ui_thread([]() -> std::optional<Position> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    // A display may have no seat, and a seat no pointer; both end as no position.
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    GdkScreen* screen = nullptr;
    double x = 0, y = 0;
    gdk_device_get_position_double(pointer, &screen, &x, &y);
    // Scaled like the monitors' geometry, so the two can be compared: a pointer at 400, 300 on a
    // scale of 2 is answered as 800, 600. The root window supplies the scale, or 1 when no screen
    // was reported.
    const int scale = screen ? gdk_window_get_scale_factor(gdk_screen_get_root_window(screen)) : 1;
    return Position{x * scale, y * scale};
  });
}

std::shared_ptr<WebWindow> AppHost::focused_or_main() const {
  for (const auto& window : windows()) {
    // A window that cannot tell whether it has the focus counts as unfocused, and the search goes
    // on. With none focused, the window labelled "main" is the answer, or null if it is gone.
    if (window->is_focused().value_or(false)) return window;
  }
  return find_window("main");
}

// ---- Window helpers -------------------------------------------------------------------------

void show_window(WebWindow& window) {
  // Focus comes last, because a hidden or minimized window cannot hold it.
  window.show();
  window.unminimize();
  window.set_focus();
}

void show_main(const AppHost& app) {
  // The pointer keeps the window alive through all three calls; without a "main" window nothing
  // happens.
  if (auto main = app.find_window("main")) show_window(*main);
}

}  // namespace kiv::host
