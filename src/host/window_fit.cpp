/*
 * With a known work area, caps the initial size at that area less the frame, then the minimum at
 * the result, so the minimum never exceeds it.
 */
#include "host/window_fit.hpp"

#include <algorithm>

namespace murvek::host {

WindowSizes fit_to_work_area(const WindowRecord& record, Area work_area) {
  WindowSizes sizes{record.width, record.height, record.min_width, record.min_height};
  if (work_area.width <= 0 || work_area.height <= 0) return sizes;
  // Never below one pixel, however small the monitor claims to be.
  const int room_w = std::max(1, work_area.width - kFrameWidth);
  const int room_h = std::max(1, work_area.height - kFrameHeight);
  sizes.width = std::min(sizes.width, room_w);
  sizes.height = std::min(sizes.height, room_h);
  // In a 1000-pixel-wide area 1280 becomes 984, and a minimum of 1100 follows to 984.
  sizes.min_width = std::min(sizes.min_width, sizes.width);
  sizes.min_height = std::min(sizes.min_height, sizes.height);
  return sizes;
}

}  // namespace murvek::host
