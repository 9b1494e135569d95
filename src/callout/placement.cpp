/*
 * Tests the cursor against each monitor's physical bounds, then turns the chosen monitor's work
 * area into a window corner in logical pixels, with the primary monitor as the fallback.
 */
#include "callout/placement.hpp"

#include <algorithm>

namespace kiv::callout {

namespace {
bool holds(const PhysicalRect& rect, Point point) {
  // 64-bit sums: a rectangle reaching the end of the 32-bit space does not wrap around.
  const std::int64_t right = std::int64_t{rect.left} + rect.width;
  const std::int64_t bottom = std::int64_t{rect.top} + rect.height;
  return static_cast<double>(rect.left) <= point.x && point.x < static_cast<double>(right) &&
         static_cast<double>(rect.top) <= point.y && point.y < static_cast<double>(bottom);
}
}  // namespace

// The result points into the caller's array, so it must not be used after that array is gone.
const MonitorArea* monitor_under(std::span<const MonitorArea> monitors, Point cursor) {
  for (const MonitorArea& monitor : monitors) {
    if (holds(monitor.bounds, cursor)) return &monitor;
  }
  return nullptr;
}

Point bottom_centre(const MonitorArea& monitor) {
  const double scale = monitor.scale_factor;
  const double left = static_cast<double>(monitor.work_area.left) / scale;
  const double top = static_cast<double>(monitor.work_area.top) / scale;
  const double width = static_cast<double>(monitor.work_area.width) / scale;
  const double height = static_cast<double>(monitor.work_area.height) / scale;
  // Only the position uses this narrowed width. A 1920 by 1040 work area at the origin with scale
  // 1 gives 760, so x is 580 and y is 1040 - 290 - 36 = 714; one 700 wide gives 676, so x is 12.
  const double centred_width = std::min(width - kSideAllowance, kWindowWidth);
  return {left + (width - centred_width) * 0.5, ((top + height) - kWindowHeight) - kBottomGap};
}

std::optional<Point> place(const std::optional<std::span<const MonitorArea>>& monitors, std::optional<Point> cursor,
                           const std::function<std::optional<MonitorArea>()>& primary) {
  if (!monitors) return std::nullopt;
  if (cursor && !monitors->empty()) {
    if (const MonitorArea* chosen = monitor_under(*monitors, *cursor)) return bottom_centre(*chosen);
  }
  // An empty function counts as no primary monitor; calling it would throw.
  if (auto fallback = primary ? primary() : std::nullopt) return bottom_centre(*fallback);
  return std::nullopt;
}

}  // namespace kiv::callout
