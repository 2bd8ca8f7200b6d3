#include "host/dialog_fit.hpp"

#include <algorithm>

namespace murvek::host {

Area dialog_room(ScreenBox work_area) {
  if (work_area.width <= 0 || work_area.height <= 0) return {};
  return {std::max(1, work_area.width - kFrameWidth), std::max(1, work_area.height - kFrameHeight)};
}

ScreenBox place_dialog(Area size, ScreenBox parent, ScreenBox work_area) {
  ScreenBox box{parent.x + (parent.width - size.width) / 2,
                parent.y + (parent.height - size.height) / 2, size.width, size.height};
  if (work_area.width <= 0 || work_area.height <= 0) return box;
  // The far edge first, so that a dialog too large for the area loses its bottom and right
  // rather than its title bar.
  const int outer_w = size.width + kFrameWidth;
  const int outer_h = size.height + kFrameHeight;
  box.x = std::max(work_area.x, std::min(box.x, work_area.x + work_area.width - outer_w));
  box.y = std::max(work_area.y, std::min(box.y, work_area.y + work_area.height - outer_h));
  return box;
}

}  // namespace murvek::host
