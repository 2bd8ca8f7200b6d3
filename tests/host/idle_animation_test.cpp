// The page's endless animations run only while someone can see the window: they pause when
// another window becomes active or the window is hidden, and go on from where they stopped.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/page_fixture.hpp"
// Xlib's macros would clash with GoogleTest's names: after it.
#include <gdk/gdkx.h>

namespace murvek::test {
namespace {

unsigned long xid_of(GtkWindow* window) {
  return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window)));
}

// Gives the X input focus to `window` the way a window manager would; GTK's is-active follows.
// A window just shown again may not be viewable yet: try again for a while.
bool focus(PageHarness& page, GtkWindow* window) {
  char command[128];
  std::snprintf(command, sizeof command, "timeout 10 xdotool windowfocus --sync %lu 2>/dev/null",
                xid_of(window));
  return pump_until(
      page,
      [&] {
        if (!gtk_window_is_active(window) && std::system(command) != 0) page.pump(50ms);
        return gtk_window_is_active(window);
      },
      10000ms);
}

// Each CSS animation of the document (not the short transitions): its element's class, play
// state and current time (ms).
json animations(PageHarness& page) {
  return page.eval(R"JS(
    return document.getAnimations().filter(a => a instanceof CSSAnimation)
      .map(a => [a.effect.target.className, a.playState, a.currentTime]);)JS");
}

bool page_inactive(PageHarness& page) {
  return page.eval("return document.documentElement.classList.contains('window-inactive');")
      .get<bool>();
}

void expect_all(const json& list, const std::string& play_state) {
  ASSERT_FALSE(list.empty());
  for (const auto& a : list) EXPECT_EQ(a[1], play_state) << a.dump();
}

// The input focus belongs to the whole display: test processes sharing one must take turns,
// or one's focus change pauses another's animations.
class DisplayFocusLock {
 public:
  DisplayFocusLock() {
    const char* display = std::getenv("DISPLAY");
    const std::string path = "/tmp/murvek-focus-" + std::string(display ? display : "") + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~DisplayFocusLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DisplayFocusLock(const DisplayFocusLock&) = delete;
  DisplayFocusLock& operator=(const DisplayFocusLock&) = delete;

 private:
  int fd_ = -1;
};

class IdleAnimationTest : public PageTest {
 protected:
  // The focus is moved through X; a Wayland compositor gives it to no client that asks.
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "moves the input focus through X";
  }
  void TearDown() override {
    if (other_) gtk_widget_destroy(GTK_WIDGET(other_));
    PageTest::TearDown();
  }

  DisplayFocusLock focus_lock_;

  // The page in the update-available state, so that the status light pulses as well as the
  // particles and the news ticker.
  PageHarness& open_active() {
    fake.answer("check_game_installed", Reply::success(install_status(true, "/opt/Lite", "1.0")));
    fake.answer("check_for_updates", Reply::success(update_info(true, "1.0", "1.1")));
    PageHarness& page = open();
    expect_bar(page, kOffersUpdate);
    other_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(other_, "Another Window");
    gtk_window_set_default_size(other_, 200, 100);
    gtk_widget_show(GTK_WIDGET(other_));
    EXPECT_TRUE(focus(page, page.window()));
    EXPECT_TRUE(page.wait_for("!document.documentElement.classList.contains('window-inactive')"));
    return page;
  }

  GtkWindow* other_ = nullptr;
};

// How far each animation moved between two readings taken from the same page.
std::vector<double> moved(const json& before, const json& after) {
  std::vector<double> out;
  for (size_t i = 0; i < before.size() && i < after.size(); ++i)
    out.push_back(after[i][2].get<double>() - before[i][2].get<double>());
  return out;
}

// Every animation has moved on since `before` (a busy machine may draw few frames).
bool all_move(PageHarness& page, const json& before) {
  return pump_until(page, [&] {
    std::vector<double> d = moved(before, animations(page));
    return d.size() == before.size() &&
           std::all_of(d.begin(), d.end(), [](double x) { return x > 0; });
  });
}

TEST_F(IdleAnimationTest, PauseWhileAnotherWindowIsActiveAndResumeWhereTheyWere) {
  PageHarness& page = open_active();
  json running = animations(page);
  // 20 particles, the news ticker and the pulsing light.
  ASSERT_EQ(running.size(), 22u) << running.dump();
  expect_all(running, "running");
  EXPECT_TRUE(all_move(page, running));

  ASSERT_TRUE(focus(page, other_));
  ASSERT_TRUE(page.wait_for("document.documentElement.classList.contains('window-inactive')"));
  // A pause takes hold at the next frame: read the held times once no pause is pending.
  ASSERT_TRUE(page.wait_for("document.getAnimations().every(a => !a.pending)"));
  const json paused = animations(page);
  expect_all(paused, "paused");
  page.pump(2500ms);
  for (double d : moved(paused, animations(page))) EXPECT_EQ(d, 0);

  ASSERT_TRUE(focus(page, page.window()));
  ASSERT_TRUE(page.wait_for("!document.documentElement.classList.contains('window-inactive')"));
  const json resumed = animations(page);
  expect_all(resumed, "running");
  // They go on from the paused frame: far less than the 2.5 s spent paused has passed.
  for (double d : moved(paused, resumed)) {
    EXPECT_GE(d, 0);
    EXPECT_LT(d, 1500);
  }
  EXPECT_TRUE(all_move(page, resumed));
}

TEST_F(IdleAnimationTest, PauseWhileTheWindowIsHidden) {
  PageHarness& page = open_active();
  gtk_widget_hide(GTK_WIDGET(page.window()));
  ASSERT_TRUE(pump_until(page, [&] { return page_inactive(page); }));
  expect_all(animations(page), "paused");

  gtk_widget_show(GTK_WIDGET(page.window()));
  ASSERT_TRUE(focus(page, page.window()));
  ASSERT_TRUE(page.wait_for("!document.documentElement.classList.contains('window-inactive')"));
  // A view shown again may take a while before its animations run again (a busy machine
  // draws few frames).
  EXPECT_TRUE(
      page.wait_for("document.getAnimations().every(a => !(a instanceof CSSAnimation) || "
                    "a.playState === 'running')",
                    15000ms));
  expect_all(animations(page), "running");
}

// The active window looks as before: nothing of the pause rule applies to it.
TEST_F(IdleAnimationTest, TheActiveWindowKeepsItsAnimations) {
  PageHarness& page = open_active();
  const json looks = page.eval(R"JS(
    const look = (sel) => { const s = getComputedStyle(document.querySelector(sel));
      return [s.animationName, s.animationDuration, s.animationTimingFunction,
              s.animationIterationCount, s.animationPlayState]; };
    return [look(".particle"), look(".news-text"), look("#status-dot")];)JS");
  EXPECT_EQ(looks[0][0], "float-up");
  EXPECT_EQ(looks[1], json::parse(R"(["news-scroll", "25s", "linear", "infinite", "running"])"));
  EXPECT_EQ(looks[2], json::parse(R"(["pulse", "2s", "ease-in-out", "infinite", "running"])"));
  EXPECT_EQ(looks[0][4], "running");
}

}  // namespace
}  // namespace murvek::test
