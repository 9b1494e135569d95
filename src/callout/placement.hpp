// Where the callout window goes: the bottom centre of the work area of the monitor under the
// pointer. Plain arithmetic on what the desktop reports, so it is tested without a display.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace kiv::callout {

// The callout window's size and its distances to the work area's edges, in logical pixels.
inline constexpr double kWindowWidth = 760;
inline constexpr double kWindowHeight = 290;
inline constexpr double kSideAllowance = 24;  // leaves at least 12 on each side
inline constexpr double kBottomGap = 36;

// A rectangle in the desktop's global space, in physical (device) pixels.
struct PhysicalRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct MonitorArea {
  PhysicalRect bounds;
  PhysicalRect work_area;   // the part not taken by panels and docks
  double scale_factor = 1;  // logical pixels = physical pixels / scale factor
};

struct Point {
  double x = 0;
  double y = 0;
};

// The first monitor in list order whose bounds hold `cursor`. The bounds are half-open, so a
// pointer on the line where one monitor ends and the next begins belongs to the next one.
const MonitorArea* monitor_under(std::span<const MonitorArea> monitors, Point cursor);

// The top-left corner, in logical pixels and unrounded, that centres the window's 760 pixels
// in the monitor's work area (never closer than 12 to its left edge) with its bottom edge 36
// above the work area's bottom edge.
Point bottom_centre(const MonitorArea& monitor);

// The whole choice: the monitor under the cursor, else the primary monitor (asked only then),
// else no position. No monitor list, an empty one or no cursor position each fall back to the
// primary monitor, except that a list that could not be read at all gives no position.
std::optional<Point> place(const std::optional<std::span<const MonitorArea>>& monitors, std::optional<Point> cursor,
                           const std::function<std::optional<MonitorArea>()>& primary);

}  // namespace kiv::callout
