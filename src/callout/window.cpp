// The callout window and the operations the commands use to manage it.
#include "callout/callout.hpp"
#include "callout/callout_id.hpp"
#include "host/app.hpp"

#include <vector>

namespace kiv::callout {

namespace {

host::WindowOptions window_options(const host::AppHost& app) {
  host::WindowOptions options;
  options.label = kWindowLabel;
  options.url = "callout.html";
  options.title = app.context().product_name;
  options.inner_size = host::Size{kWindowWidth, kWindowHeight};
  options.resizable = false;
  options.visible = false;
  options.transparent = true;
  options.decorations = false;
  options.always_on_top = true;
  // Showing it never takes the focus from what the user is doing; a click in the reply field
  // still gives it the keyboard.
  options.focused = false;
  options.sticky = true;
  options.skip_taskbar = true;
  options.skip_pager = true;
  // Clicks beside the bubble reach the windows below.
  options.input_region_element = "#box";
  return options;
}

PhysicalRect physical(const host::Rect& rect) {
  return {rect.x, rect.y, static_cast<std::uint32_t>(std::max(rect.width, 0)),
          static_cast<std::uint32_t>(std::max(rect.height, 0))};
}

MonitorArea area_of(const host::Monitor& monitor) {
  return {physical(monitor.geometry), physical(monitor.work_area), monitor.scale_factor};
}

}  // namespace

std::shared_ptr<host::WebWindow> window(const host::AppHost& app) {
  auto found = app.find_or_create_window(window_options(app));
  // No log sink is installed: "callout window: {error}" goes nowhere, and the next call tries
  // again.
  if (!found) return nullptr;
  return *found;
}

std::optional<Point> place(const host::AppHost& app) {
  std::vector<MonitorArea> monitors;
  for (const host::Monitor& monitor : app.monitors()) monitors.push_back(area_of(monitor));
  std::optional<Point> cursor;
  if (auto position = app.cursor_position()) cursor = Point{position->x, position->y};
  return callout::place(std::span<const MonitorArea>(monitors), cursor, [&]() -> std::optional<MonitorArea> {
    if (auto primary = app.primary_monitor()) return area_of(*primary);
    return std::nullopt;
  });
}

void hide(const host::AppHost& app, const std::optional<std::string>& only) {
  auto& state = app.state<CalloutState>();
  {
    std::lock_guard lock(state.lock);
    if (only && string_id(state.inner.current) != only) return;
    state.inner.current.reset();
  }
  auto callout_window = app.find_window(kWindowLabel);
  if (!callout_window) return;
  // The page forgets its callout before the window goes, so it never shows a stale one.
  callout_window->eval("window.__kivCallout && window.__kivCallout(null)");
  callout_window->hide();
}

std::shared_ptr<host::WebWindow> asking_window(const host::AppHost& app) {
  std::optional<std::string> origin;
  {
    auto& state = app.state<CalloutState>();
    std::lock_guard lock(state.lock);
    origin = state.inner.origin;
  }
  if (origin) {
    if (auto asking = app.find_window(*origin)) return asking;
  }
  return app.find_window("main");
}

void tell_origin(const host::AppHost& app, std::string_view event, const host::Json& detail) {
  if (auto target = asking_window(app)) host::dispatch_dom_event(*target, event, detail);
}

}  // namespace kiv::callout
