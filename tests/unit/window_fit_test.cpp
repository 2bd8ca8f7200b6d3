// The window's sizes against the work area of the monitor it opens on.
#include <gtest/gtest.h>

#include <array>

#include "host/window_fit.hpp"

namespace murvek::host {
namespace {

struct FitCase {
  const char* name;
  Area work_area;
  WindowSizes expected;
};

TEST(WindowFit, ShrinksOnlyWhereTheWindowWouldNotFit) {
  const FitCase cases[] = {
      // Scale 1 on a large screen, and an unknown monitor: the record's own sizes.
      {"large screen", {2200, 1400}, {1100, 700, 800, 500}},
      {"exactly room for it", {1100 + kFrameWidth, 700 + kFrameHeight}, {1100, 700, 800, 500}},
      {"no monitor known", {0, 0}, {1100, 700, 800, 500}},
      // 2200 × 1400 at scale 2 with a 32-pixel panel: 1100 × 684 logical pixels.
      {"HiDPI with a panel", {1100, 684}, {1100 - kFrameWidth, 684 - kFrameHeight, 800, 500}},
      // 1366 × 768 at scale 2: the minimum no longer fits either.
      {"small HiDPI laptop",
       {683, 384},
       {683 - kFrameWidth, 384 - kFrameHeight, 683 - kFrameWidth, 384 - kFrameHeight}},
      {"only the height is short", {1920, 600}, {1100, 600 - kFrameHeight, 800, 500}},
      {"smaller than the frame", {10, 20}, {1, 1, 1, 1}},
  };
  for (const FitCase& c : cases) {
    const WindowSizes got = fit_to_work_area(WindowRecord{}, c.work_area);
    EXPECT_EQ((std::array{got.width, got.height, got.min_width, got.min_height}),
              (std::array{c.expected.width, c.expected.height, c.expected.min_width,
                          c.expected.min_height}))
        << c.name;
  }
}

}  // namespace
}  // namespace murvek::host
