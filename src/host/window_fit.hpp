#pragma once

#include "host/host_config.hpp"

namespace murvek::host {

// A rectangle of the screen in logical pixels.
struct Area {
  int width = 0;
  int height = 0;
};

struct WindowSizes {
  int width, height, min_width, min_height;
};

// Room kept around the inner size for a window manager's frame and title bar.
inline constexpr int kFrameWidth = 16;
inline constexpr int kFrameHeight = 48;

// The record's initial and minimum inner sizes, each shrunk where the window would not fit the
// monitor's work area with its frame; an unknown (empty) work area changes nothing.
WindowSizes fit_to_work_area(const WindowRecord& record, Area work_area);

}  // namespace murvek::host
