// A dialog's size bound and place against the work area of its parent's monitor.
#include <gtest/gtest.h>

#include <array>

#include "host/dialog_fit.hpp"

namespace murvek::host {
namespace {

std::array<int, 4> as_array(ScreenBox b) { return {b.x, b.y, b.width, b.height}; }

TEST(DialogFit, RoomIsTheWorkAreaLessTheFrame) {
  EXPECT_EQ(dialog_room({0, 0, 1024, 600}).height, 600 - kFrameHeight);
  EXPECT_EQ(dialog_room({0, 0, 1024, 600}).width, 1024 - kFrameWidth);
  EXPECT_EQ(dialog_room({0, 0, 0, 0}).width, 0);  // unknown monitor: no bound
  EXPECT_EQ(dialog_room({0, 0, 8, 8}).height, 1);
}

struct PlaceCase {
  const char* name;
  Area size;
  ScreenBox parent, work, expected;
};

TEST(DialogFit, CentresOnTheParentAndStaysInsideTheWorkArea) {
  const int w = 1096, h = 822;  // GTK's own chooser size here
  const PlaceCase cases[] = {
      {"room to spare", {w, h}, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, {412, 129, w, h}},
      // A parent near the top would push a centred dialog's title bar above the screen.
      {"parent at the top", {600, 500}, {100, 0, 800, 300}, {0, 0, 1280, 800}, {200, 0, 600, 500}},
      {"parent at the bottom right",
       {600, 500},
       {900, 600, 800, 300},
       {0, 0, 1280, 800},
       {1280 - 600 - kFrameWidth, 800 - 500 - kFrameHeight, 600, 500}},
      // A panel at the top: the work area starts below it.
      {"panel on top", {600, 500}, {0, 0, 1280, 400}, {0, 32, 1280, 768}, {340, 32, 600, 500}},
      {"a second monitor",
       {600, 500},
       {2000, 100, 1100, 700},
       {1920, 0, 1280, 800},
       {2250, 200, 600, 500}},
      // Larger than the area (its minimum size won): the title bar stays reachable.
      {"too large", {1200, 700}, {0, 0, 1024, 600}, {0, 0, 1024, 600}, {0, 0, 1200, 700}},
      {"unknown area", {600, 500}, {0, 0, 1100, 700}, {0, 0, 0, 0}, {250, 100, 600, 500}},
  };
  for (const PlaceCase& c : cases)
    EXPECT_EQ(as_array(place_dialog(c.size, c.parent, c.work)), as_array(c.expected)) << c.name;
}

}  // namespace
}  // namespace murvek::host
