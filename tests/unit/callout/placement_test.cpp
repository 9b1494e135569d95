/*
 * Checks where the callout goes: a table of monitor lists, cursors and primary monitors is run
 * through `place`, and one more case calls `bottom_centre` directly. Cursors and monitor
 * rectangles are in physical pixels, while the expected points are in units divided by the chosen
 * monitor's scale. In those units the expected numbers come from a width of 760 centred in the
 * work area, but at least 12 from its left, and a top 326 above its bottom.
 */
#include "callout/placement.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::callout {
namespace {

// A monitor whose bounds and work area are the same rectangle.
MonitorArea screen(std::int32_t left, std::int32_t top, std::uint32_t width, std::uint32_t height, double scale = 1) {
  PhysicalRect rect{left, top, width, height};
  return {rect, rect, scale};
}

// Works on its own copy of the monitor, so the constants below can be passed in and stay
// unchanged.
MonitorArea with_work_area(MonitorArea monitor, PhysicalRect work_area) {
  monitor.work_area = work_area;
  return monitor;
}

struct PlaceCase {
  std::string name;
  std::optional<std::vector<MonitorArea>> monitors;  // nothing: the list cannot be read
  std::optional<Point> cursor;
  std::optional<MonitorArea> primary;
  // Nothing when no monitor can be chosen, so that there is no position at all.
  std::optional<Point> expected;
};

const MonitorArea kLeft = screen(0, 0, 1920, 1080);
// In scaled units this work area starts at 960 and measures 1280 by 700, which gives x = 960 +
// (1280 - 760) / 2 = 1220 and y = 700 - 326 = 374.
const MonitorArea kRightHiDpi = with_work_area(screen(1920, 0, 2560, 1440, 2), {1920, 0, 2560, 1400});

// Where the cursor is on one of two monitors and a primary is given, the primary is the other one,
// so a wrong fallback would show as the other monitor's position.
const PlaceCase kPlaceCases[] = {
    {"full hd with a panel", std::vector{with_work_area(kLeft, {0, 0, 1920, 1040})}, Point{500, 500}, std::nullopt,
     Point{580, 714}},
    {"scale 2 on the right", std::vector{kLeft, kRightHiDpi}, Point{3000, 10}, kLeft, Point{1220, 374}},
    {"scale 1.25 leaves 20 on each side", std::vector{screen(0, 0, 1000, 600, 1.25)}, Point{1, 1}, std::nullopt,
     Point{20, 154}},
    {"narrow work area keeps 12 on the left", std::vector{screen(0, 0, 700, 500)}, Point{0, 0}, std::nullopt,
     Point{12, 174}},
    {"work area offset by a top panel", std::vector{with_work_area(kLeft, {0, 40, 1920, 1040})}, Point{10, 10},
     std::nullopt, Point{580, 754}},
    // The line where the left monitor ends is the right monitor's first column.
    {"shared edge belongs to the next monitor", std::vector{kLeft, kRightHiDpi}, Point{1920, 5}, kLeft,
     Point{1220, 374}},
    {"last column of the left monitor", std::vector{kLeft, kRightHiDpi}, Point{1919.5, 5}, kRightHiDpi,
     Point{580, 754}},
    {"bottom edge line is outside", std::vector{kLeft}, Point{10, 1080}, std::nullopt, std::nullopt},
    {"overlapping monitors: the first listed wins",
     std::vector{screen(0, 0, 1920, 1080), screen(960, 0, 1920, 1080, 2)}, Point{1000, 10}, std::nullopt,
     Point{580, 754}},
    {"overlapping monitors in the other order", std::vector{screen(960, 0, 1920, 1080, 2), screen(0, 0, 1920, 1080)},
     Point{1000, 10}, std::nullopt, Point{580, 214}},
    {"negative coordinates left of the primary", std::vector{kLeft, screen(-1280, -200, 1280, 1024)}, Point{-1, -200},
     kLeft, Point{-1280 + 260, -200 + 1024 - 326}},
    {"cursor outside every monitor: the primary", std::vector{kLeft, kRightHiDpi}, Point{-5, -5}, kRightHiDpi,
     Point{1220, 374}},
    {"cursor unknown: the primary", std::vector{kLeft, kRightHiDpi}, std::nullopt, kLeft, Point{580, 754}},
    {"empty list: the primary", std::vector<MonitorArea>{}, Point{5, 5}, kLeft, Point{580, 754}},
    {"cursor outside and no primary", std::vector{kLeft}, Point{-5, -5}, std::nullopt, std::nullopt},
    {"empty list and no primary", std::vector<MonitorArea>{}, std::nullopt, std::nullopt, std::nullopt},
    {"no list at all", std::nullopt, Point{5, 5}, kLeft, std::nullopt},
};

TEST(Placement, ChoosesTheMonitorAndItsBottomCentre) {
  for (const auto& c : kPlaceCases) {
    SCOPED_TRACE(c.name);
    bool primary_asked = false;
    auto primary = [&] {
      primary_asked = true;
      return c.primary;
    };
    // An absent list and an empty one must stay apart: the empty list still falls back to the
    // primary, the absent one gives no position. The span only refers to the case's vector, which
    // outlives the call.
    std::optional<std::span<const MonitorArea>> monitors;
    if (c.monitors) monitors = std::span<const MonitorArea>(*c.monitors);
    auto position = place(monitors, c.cursor, primary);
    // Fatal, because the lines below read `c.expected` whenever there is a position.
    ASSERT_EQ(position.has_value(), c.expected.has_value());
    if (position) {
      EXPECT_DOUBLE_EQ(position->x, c.expected->x);
      EXPECT_DOUBLE_EQ(position->y, c.expected->y);
    }
    // The primary monitor is only asked for when no listed monitor holds the cursor.
    if (c.monitors && c.cursor && monitor_under(*c.monitors, *c.cursor)) {
      EXPECT_FALSE(primary_asked);
    }
  }
}

TEST(Placement, PositionsAreNotRounded) {
  // 1366 / 1.5 = 910.666…: the centring keeps the fraction for the platform to convert.
  auto position = bottom_centre(screen(0, 0, 1366, 768, 1.5));
  // About 75.33 across; the height gives 512 - 326 = 186 exactly.
  EXPECT_DOUBLE_EQ(position.x, (1366 / 1.5 - 760) * 0.5);
  EXPECT_DOUBLE_EQ(position.y, 768 / 1.5 - 326);
}

}  // namespace
}  // namespace kiv::callout
