#pragma once

#include "host/window_fit.hpp"

namespace murvek::host {

// A window's outer rectangle on the screen, in logical pixels.
struct ScreenBox {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The inner size a dialog may take at most: the work area less a window manager's frame (never
// below one pixel); an unknown (empty) work area sets no bound, answered as 0 × 0.
Area dialog_room(ScreenBox work_area);

// Where a dialog of inner size `size` goes: centred on its parent, then moved, frame included,
// into the work area; a dialog larger than the area keeps the area's top left corner.
ScreenBox place_dialog(Area size, ScreenBox parent, ScreenBox work_area);

}  // namespace murvek::host
