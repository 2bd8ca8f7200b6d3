// The real launcher binary as a process: no display, its window, closing it.
#include <gtest/gtest.h>
// Xlib's macros would clash with GoogleTest's names: after it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace murvek::test {
namespace {

using namespace std::chrono_literals;

struct Child {
  pid_t pid = -1;
  std::filesystem::path stderr_file;

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(Child&& other) noexcept {
    std::swap(pid, other.pid);
    std::swap(stderr_file, other.stderr_file);
    return *this;
  }
  Child(Child&& other) noexcept : pid(other.pid), stderr_file(std::move(other.stderr_file)) {
    other.pid = -1;
  }
  // A failed test never leaves a launcher behind.
  ~Child() {
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Starts the launcher with `env` as its whole environment; its standard error goes to a file
// in `dir`.
Child start_launcher(const std::vector<std::string>& env, const TempDir& dir) {
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  Child c;
  c.stderr_file = dir / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, c.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  char* argv[] = {const_cast<char*>(MURVEK_LAUNCHER_BINARY), nullptr};
  EXPECT_EQ(posix_spawn(&c.pid, MURVEK_LAUNCHER_BINARY, &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return c;
}

int wait_exit(Child& child, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(child.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return -1;  // the destructor kills it
    std::this_thread::sleep_for(20ms);
  }
  child.pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Other tests' windows come and go on the shared display: a vanished window is no error here.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

std::vector<std::string> base_env(const TempDir& home) {
  std::vector<std::string> env = {
      "HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(), "PATH=/usr/bin:/bin",
      "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1"};
  return env;
}

long window_pid(Display* dpy, Window w) {
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                         &type, &format, &count, &after, &data) == Success &&
      data && count == 1)
    pid = *reinterpret_cast<long*>(data);
  if (data) XFree(data);
  return pid;
}

// The mapped top-level window of process `pid` titled `title` (not GTK's tiny leader window);
// other tests' windows share the display.
Window find_window(Display* dpy, Window root, const std::string& title, pid_t pid) {
  Window parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, root, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    XWindowAttributes attrs;
    if (XFetchName(dpy, children[i], &name) && name && title == name &&
        XGetWindowAttributes(dpy, children[i], &attrs) && attrs.map_state == IsViewable &&
        attrs.width > 100 && window_pid(dpy, children[i]) == pid)
      found = children[i];
    if (name) XFree(name);
    if (!found) found = find_window(dpy, children[i], title, pid);
  }
  if (children) XFree(children);
  return found;
}

TEST(LauncherProcess, WithoutADisplayItExits101NamingTheStep) {
  TempDir home;
  Child c = start_launcher(base_env(home), home);  // no DISPLAY, no WAYLAND_DISPLAY
  EXPECT_EQ(wait_exit(c, 30s), 101);
  std::string err = read_file(c.stderr_file);
  EXPECT_NE(err.find("running the application failed"), std::string::npos) << err;
  EXPECT_NE(err.find("display"), std::string::npos) << err;
}

// The desktop entry's StartupWMClass, which panels match against the window's class.
std::string startup_wm_class() {
  const std::string entry = read_file(MURVEK_DESKTOP_FILE);
  const std::string key = "\nStartupWMClass=";
  const auto at = entry.find(key);
  if (at == std::string::npos) return "";
  const auto from = at + key.size();
  return entry.substr(from, entry.find('\n', from) - from);
}

// The sizes of the pictures in the window's _NET_WM_ICON (width, height, pixels, repeated).
std::vector<std::pair<long, long>> icon_sizes(Display* dpy, Window w) {
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<std::pair<long, long>> sizes;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_ICON", False), 0, 1 << 20, False,
                         XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data) {
    const long* v = reinterpret_cast<const long*>(data);
    for (unsigned long i = 0; i + 2 <= count && v[i] > 0 && v[i + 1] > 0;
         i += 2 + static_cast<unsigned long>(v[i] * v[i + 1]))
      sizes.emplace_back(v[i], v[i + 1]);
  }
  if (data) XFree(data);
  return sizes;
}

// The launcher started on the test display with `extra` in its environment, and its window.
struct OpenWindow {
  Child child;
  Display* dpy = nullptr;
  Window window = 0;
  ~OpenWindow() {
    if (dpy) XCloseDisplay(dpy);
  }
};

void open_window(OpenWindow& out, const TempDir& home, const std::vector<std::string>& extra) {
  const char* display = std::getenv("DISPLAY");
  if (!display) GTEST_SKIP() << "needs an X display";
  auto env = base_env(home);
  env.push_back(std::string("DISPLAY=") + display);
  // An authenticated display (xvfb-run, a desktop session) lets in only who shows its cookie.
  if (const char* auth = std::getenv("XAUTHORITY"))
    env.push_back(std::string("XAUTHORITY=") + auth);
  env.insert(env.end(), extra.begin(), extra.end());
  out.child = start_launcher(env, home);
  Child& c = out.child;

  out.dpy = XOpenDisplay(display);
  ASSERT_TRUE(out.dpy);
  Display* dpy = out.dpy;
  XSetErrorHandler(ignore_x_errors);
  Window w = 0;
  int restarts = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       !w && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    w = find_window(dpy, DefaultRootWindow(dpy), "Murvek Launcher", c.pid);
    // The shared test display may refuse a connection for a moment while other tests open
    // theirs; the launcher then ends with 101 as it must, and we start it again, a few times.
    // Any other end, or one refusal too many, is the failure it is.
    int status = 0;
    if (!w && waitpid(c.pid, &status, WNOHANG) == c.pid) {
      c.pid = -1;
      const std::string err = read_file(c.stderr_file);
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      ASSERT_TRUE(code == 101 && err.find("cannot open the display") != std::string::npos &&
                  ++restarts <= 3)
          << "the launcher ended with " << code << " (after " << restarts - 1
          << " restarts): " << err;
      c = start_launcher(env, home);
    }
  }
  ASSERT_TRUE(w) << "no launcher window appeared";
  out.window = w;
}

TEST(LauncherProcess, OpensItsWindowAtItsSizeAndClosingExitsZero) {
  TempDir home;
  OpenWindow opened;
  open_window(opened, home, {});
  if (IsSkipped() || HasFatalFailure()) return;
  Display* dpy = opened.dpy;
  const Window w = opened.window;

  XWindowAttributes attrs;
  XGetWindowAttributes(dpy, w, &attrs);
  EXPECT_EQ(attrs.width, 1100);
  EXPECT_EQ(attrs.height, 700);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(dpy, w, &hints, &supplied));
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 800);
  EXPECT_EQ(hints.min_height, 500);
  EXPECT_FALSE(hints.flags & PMaxSize);

  // Both parts of WM_CLASS are what the desktop entry names, so a panel finds its icon.
  XClassHint cls{};
  ASSERT_TRUE(XGetClassHint(dpy, w, &cls));
  const std::string wm_class[2] = {cls.res_name, cls.res_class};
  XFree(cls.res_name);
  XFree(cls.res_class);
  EXPECT_EQ(wm_class[0], startup_wm_class());
  EXPECT_EQ(wm_class[1], startup_wm_class());
  EXPECT_EQ(startup_wm_class(), "example.korrin-games.murvek-launcher");
  const std::vector<std::pair<long, long>> all_sizes = {{16, 16}, {24, 24},   {32, 32},  {48, 48},
                                                        {64, 64}, {128, 128}, {256, 256}};
  EXPECT_EQ(icon_sizes(dpy, w), all_sizes);

  // Close it the way a window manager does.
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, w, False, NoEventMask, &ev);
  XFlush(dpy);
  EXPECT_EQ(wait_exit(opened.child, 30s), 0);
}

// At scale 2 the test screen has fewer logical pixels than the window asks for: it opens, and may
// be shrunk, only within the screen, leaving room for a frame.
TEST(LauncherProcess, AtScaleTwoTheWindowStaysInsideTheScreen) {
  TempDir home;
  OpenWindow opened;
  open_window(opened, home, {"GDK_SCALE=2"});
  if (IsSkipped() || HasFatalFailure()) return;
  Display* dpy = opened.dpy;
  const int screen_w = DisplayWidth(dpy, DefaultScreen(dpy));
  const int screen_h = DisplayHeight(dpy, DefaultScreen(dpy));
  const int logical_w = std::min(1100, screen_w / 2 - 16),
            logical_h = std::min(700, screen_h / 2 - 48);
  XWindowAttributes attrs;
  XGetWindowAttributes(dpy, opened.window, &attrs);
  EXPECT_EQ(attrs.width, 2 * logical_w) << "screen " << screen_w << "x" << screen_h;
  EXPECT_EQ(attrs.height, 2 * logical_h) << "screen " << screen_w << "x" << screen_h;
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(dpy, opened.window, &hints, &supplied));
  EXPECT_EQ(hints.min_width, 2 * std::min(800, logical_w));
  EXPECT_EQ(hints.min_height, 2 * std::min(500, logical_h));
  EXPECT_LE(hints.min_width, screen_w);
  EXPECT_LE(hints.min_height, screen_h);
}

// Under Wayland the compositor knows the window by its app_id, which must be the entry's class.
TEST(LauncherProcess, TheWaylandAppIdIsTheDesktopEntrysClass) {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!wayland) GTEST_SKIP() << "needs a Wayland compositor";
  TempDir home;
  auto env = base_env(home);
  env.push_back(std::string("WAYLAND_DISPLAY=") + wayland);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"))
    env.push_back(std::string("XDG_RUNTIME_DIR=") + runtime);
  env.push_back("GDK_BACKEND=wayland");
  env.push_back("WAYLAND_DEBUG=client");  // the protocol requests, on standard error
  Child c = start_launcher(env, home);
  const std::string wanted = "set_app_id(\"" + startup_wm_class() + "\")";
  std::string err;
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    err = read_file(c.stderr_file);
    if (err.find(wanted) != std::string::npos) break;
  }
  EXPECT_NE(err.find(wanted), std::string::npos) << "app_id requests: " << [&] {
    std::string found;
    for (size_t at = err.find("set_app_id"); at != std::string::npos;
         at = err.find("set_app_id", at + 1))
      found += err.substr(at, err.find('\n', at) - at) + "; ";
    return found;
  }();
}

}  // namespace
}  // namespace murvek::test
