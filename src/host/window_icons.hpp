#pragma once

#include <cstddef>

namespace murvek::host {

// One square picture of the window icon: `size` × `size` pixels, 4 bytes each in the order red,
// green, blue, alpha, rows top to bottom.
struct WindowIcon {
  int size;
  const unsigned char* rgba;
};

// Every size the desktop may show (task switchers, panels, title bars), smallest first; drawn at
// build time by tools/make_icons.
extern const WindowIcon kWindowIcons[];
extern const std::size_t kWindowIconCount;

}  // namespace murvek::host
