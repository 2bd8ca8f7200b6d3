/*
 * Checks that programs started by the launcher get the player's environment back, not the one
 * altered for the launcher. The tests load a made-up list of NAME=value entries into this process,
 * because the functions under test work on the live environment, and compare it with what
 * child_environment() returns or a real child reports. That environment is shared state, so the
 * fixture saves it before a test and puts it back afterwards. Real children report through
 * NUL-separated `env -0` output, sent to a pipe or a file and cut into entries by split_nul. Order
 * matters: replace the environment, apply the launcher's defaults, then ask for the children's
 * view.
 */
#include "common/child_env.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "install/launch.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"

namespace murvek {
namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::string>;

Env current_environment() {
  Env env;
  // environ itself may be null, as glibc leaves it after clearenv(), so the pointer is tested
  // before the entry.
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

void replace_environment(const Env& env) {
  clearenv();
  for (const auto& entry : env) {
    // Splits at the first '=', so "PATH=/my games/bin:/x=y" gives the name PATH and keeps the
    // later '=' in the value.
    auto eq = entry.find('=');
    ASSERT_NE(eq, std::string::npos) << entry;
    setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
}

// For comparisons where the order of entries does not matter; works on its own copy, so the
// caller's list keeps its order.
Env sorted(Env env) {
  std::sort(env.begin(), env.end());
  return env;
}

// Runs `argv` with exactly `envp` and returns what it wrote to standard output.
std::string run_capture(const std::vector<std::string>& argv, char* const* envp) {
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the new program; the copy that dup2 makes on
  // standard output does not inherit the flag and stays open.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] has to be a full path.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must go before the read loop: while it is open, read() would never
  // report end of file. Reading comes before waitpid so that a child with more output than the
  // pipe holds cannot block forever.
  close(pipe_fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  // Checked only after the clean-up, so a failed spawn leaks no descriptor. There is no child to
  // wait for then, and pid must not be used.
  if (rc != 0) return "spawn failed";
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

// Each entry must end in NUL: "A=1\0B=2\0" gives A=1 and B=2, while text after the last NUL is
// dropped. The failure messages of run_capture hold no NUL and so give an empty list.
Env split_nul(const std::string& text) {
  Env env;
  size_t start = 0;
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
    env.push_back(text.substr(start, end - start));
  return env;
}

// The variables belong to the whole process, so without the restore one test's made-up PATH or
// HOME would reach the next.
class ChildEnvTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = current_environment(); }
  void TearDown() override { replace_environment(saved_); }

 private:
  Env saved_;
};

struct Case {
  const char* what;
  Env env;
  Env expected;
};

// Lists are compared unsorted, so position counts: a restored PATH stays in its old slot, while a
// variable that exists only as MURVEK_ORIG_GIO_EXTRA_MODULES is expected after HOME. APPDIR
// survives in the first case, which has no MURVEK_ORIG_ entry, but is dropped in the fifth, which
// has one.
TEST_F(ChildEnvTest, RestoresThePlayersEnvironment) {
  const Case cases[] = {
      {"outside the image nothing changes",
       {"PATH=/usr/bin", "HOME=/h", "APPDIR=/somewhere"},
       {"PATH=/usr/bin", "HOME=/h", "APPDIR=/somewhere"}},
      {"changed variables get their original values, in place",
       {"PATH=/app/webkit:/usr/bin", "HOME=/h", "MURVEK_ORIG_PATH=/usr/bin", "LANG=de_DE.UTF-8"},
       {"PATH=/usr/bin", "HOME=/h", "LANG=de_DE.UTF-8"}},
      {"variables that were unset are removed",
       {"LD_LIBRARY_PATH=/app/usr/lib", "HOME=/h", "GIO_MODULE_DIR=/app/gio",
        "MURVEK_ORIG_UNSET=LD_LIBRARY_PATH:GIO_MODULE_DIR"},
       {"HOME=/h"}},
      {"an original empty value stays set and empty",
       {"XDG_DATA_DIRS=/app/share:", "MURVEK_ORIG_XDG_DATA_DIRS="},
       {"XDG_DATA_DIRS="}},
      {"the runtime's own variables are dropped",
       {"APPDIR=/c/x", "APPIMAGE=/g/M.AppImage", "ARGV0=./M", "OWD=/home/p", "HOME=/h",
        "MURVEK_ORIG_UNSET="},
       {"HOME=/h"}},
      {"an original that AppRun removed comes back",
       {"HOME=/h", "MURVEK_ORIG_GIO_EXTRA_MODULES=/opt/gio"},
       {"HOME=/h", "GIO_EXTRA_MODULES=/opt/gio"}},
      {"values keep blanks, '=' and ':' verbatim",
       {"PATH=/a", "MURVEK_ORIG_PATH=/my games/bin:/x=y"},
       {"PATH=/my games/bin:/x=y"}},
  };
  for (const auto& c : cases) {
    replace_environment(c.env);
    EXPECT_EQ(child_environment(), c.expected) << c.what;
  }
}

// The real AppRun changes the environment and the launcher's children get the player's back:
// AppRun starts a stand-in launcher that reports what it got; with that environment loaded,
// a process started through child_environment_pointers() sees exactly the player's.
TEST_F(ChildEnvTest, RoundTripThroughAppRun) {
  const fs::path app_run = fs::path(MURVEK_TEST_DATA_DIR) / "../../packaging/appdir/AppRun";
  ASSERT_TRUE(fs::exists(app_run)) << app_run;
  test::TempDir dir;
  // The blank in the folder name makes AppRun prove that it copes with such paths.
  const fs::path appdir = dir / "cache dir/0123456789abcdef";
  fs::create_directories(appdir / "usr/bin");
  fs::create_directories(appdir / "usr/lib");
  fs::copy_file(app_run, appdir / "AppRun");
  test::write_file(appdir / "usr/bin/murvek-launcher", "#!/bin/sh\nexec env -0\n");
  fs::permissions(appdir / "usr/bin/murvek-launcher", fs::perms::owner_all);
  // Runtimes older than any host's: AppRun keeps the host's loader and libraries.
  test::write_file(appdir / "usr/lib/runtime-versions",
                   "glibc_version=2.0\nlibstdcxx_version=0\nlibgcc_version=3.0\n");

  const Env player = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/home/spieler",
                      "LD_LIBRARY_PATH=", "XDG_DATA_DIRS=/usr/share/gnome:/usr/share",
                      "GIO_EXTRA_MODULES=/opt/gio modules", "GST_PLUGIN_PATH_1_0=/opt/gst",
                      // as a shell passes it on; AppRun's shell would add it otherwise
                      "PWD=" + fs::current_path().string()};
  // The child gets the player's entries plus four of the image runtime's; those four are missing
  // from `player`, so the comparisons below fail if one survives.
  Env started = player;
  for (const char* v : {"APPIMAGE=/home/spieler/Murvek Launcher.AppImage", "ARGV0=./M", "OWD=/w"})
    started.emplace_back(v);
  started.push_back("APPDIR=" + appdir.string());
  // These pointers refer into the strings of `started`, which must not change until run_capture
  // returns.
  std::vector<char*> envp;
  for (auto& e : started) envp.push_back(e.data());
  envp.push_back(nullptr);

  Env inside = split_nul(run_capture({"/bin/sh", (appdir / "AppRun").string()}, envp.data()));
  ASSERT_FALSE(inside.empty());
  const std::string lib = (appdir / "usr/lib").string();
  // Shows that AppRun really changed something; if it passed everything through untouched, the
  // round trip below would succeed without testing the restore. GIO_MODULE_DIR is not in `player`,
  // so it also covers the removal of an added variable.
  EXPECT_NE(std::find(inside.begin(), inside.end(),
                      "PATH=" + lib + "/webkit2gtk-4.1:/usr/local/bin:/usr/bin:/bin"),
            inside.end());
  EXPECT_NE(std::find(inside.begin(), inside.end(), "GIO_MODULE_DIR=" + lib + "/gio/modules"),
            inside.end());

  replace_environment(inside);
  EXPECT_EQ(sorted(child_environment()), sorted(player));
  std::vector<std::string> storage;
  std::vector<char*> ptrs = child_environment_pointers(storage);
  // posix_spawn finds the end of the environment by this null pointer.
  ASSERT_EQ(ptrs.back(), nullptr);
  EXPECT_EQ(sorted(split_nul(run_capture({"/usr/bin/env", "-0"}, ptrs.data()))), sorted(player));
}

// Matches the name together with '=', so a longer name with the same beginning is not taken. No
// value means unset, which differs from a variable set to an empty string.
std::optional<std::string> value_in(const Env& env, const std::string& name) {
  for (const auto& entry : env)
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
  return std::nullopt;
}

constexpr const char* kDmabuf = "WEBKIT_DISABLE_DMABUF_RENDERER";

// The launcher turns the DMA-BUF renderer off for itself only when the player has not chosen;
// whatever the player had (a value, an empty value or nothing) is what the children get.
TEST_F(ChildEnvTest, TheDmabufDefaultIsTheLaunchersOwn) {
  struct DefaultCase {
    const char* what;
    Env started;      // the launcher's environment at start
    Env player;       // what the children must get
    const char* own;  // the launcher's value after start-up
  };
  const Env home = {"HOME=/h"};
  const DefaultCase cases[] = {
      {"unset: the launcher sets 1", home, home, "1"},
      {"the player's 0 stays",
       {"HOME=/h", "WEBKIT_DISABLE_DMABUF_RENDERER=0"},
       {"HOME=/h", "WEBKIT_DISABLE_DMABUF_RENDERER=0"},
       "0"},
      {"the player's empty value stays",
       {"WEBKIT_DISABLE_DMABUF_RENDERER=", "HOME=/h"},
       {"WEBKIT_DISABLE_DMABUF_RENDERER=", "HOME=/h"},
       ""},
      {"the player's 1 stays",
       {"HOME=/h", "WEBKIT_DISABLE_DMABUF_RENDERER=1"},
       {"HOME=/h", "WEBKIT_DISABLE_DMABUF_RENDERER=1"},
       "1"},
      {"inside the image, unset",
       {"PATH=/app/lib:/usr/bin", "HOME=/h", "MURVEK_ORIG_PATH=/usr/bin", "APPDIR=/c/x",
        "MURVEK_ORIG_UNSET=LD_LIBRARY_PATH"},
       {"PATH=/usr/bin", "HOME=/h"},
       "1"},
  };
  for (const auto& c : cases) {
    replace_environment(c.started);
    apply_launcher_env_defaults();
    // The pointer leads into the live environment, so it is used up before the next
    // replace_environment.
    const char* own = std::getenv(kDmabuf);
    ASSERT_NE(own, nullptr) << c.what;
    EXPECT_STREQ(own, c.own) << c.what;
    EXPECT_EQ(sorted(child_environment()), sorted(c.player)) << c.what;
    // A second start from the children's environment decides the same way.
    replace_environment(child_environment());
    // In the unset case the children's list lacks the variable, so the default of 1 is set anew; a
    // player's 0 is in that list and stays 0.
    apply_launcher_env_defaults();
    EXPECT_STREQ(std::getenv(kDmabuf), c.own) << c.what << ", started again";
  }
}

// The game itself, started the way launch_game starts it, sees the player's value or none.
TEST_F(ChildEnvTest, TheGameSeesThePlayersDmabufChoice) {
  test::TempDir dir;
  const fs::path game = dir / "MurvekLite.x86_64";
  const fs::path seen = dir / "seen.env";
  // Written aside and renamed, so the test never reads half a file.
  test::write_file(game,
                   "#!/bin/sh\nenv -0 > \"$0.env\"\nmv \"$0.env\" \"" + seen.string() + "\"\n");
  fs::permissions(game, fs::perms::owner_all);
  // In the unset round the launcher has its own default while the game must see none; in the
  // second round both have the player's 0.
  for (std::optional<std::string> player :
       {std::optional<std::string>{}, std::optional<std::string>{"0"}}) {
    // PATH is needed because the script calls env and mv by name.
    Env env = {"PATH=/usr/bin:/bin", "HOME=" + dir.path().string()};
    if (player) env.push_back(std::string(kDmabuf) + "=" + *player);
    replace_environment(env);
    apply_launcher_env_defaults();
    ASSERT_NE(std::getenv(kDmabuf), nullptr);
    // Without this the second round would find the first round's file and compare the wrong
    // environment.
    fs::remove(seen);
    ASSERT_TRUE(start_game(test::RecordingApp(dir.path()).handle(), game.string()).ok());
    // The game runs on its own after start_game returns, so its file is polled for; the limit
    // makes a game that never writes fail the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(seen) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(seen));
    Env got = split_nul(test::read_file(seen));
    EXPECT_EQ(value_in(got, kDmabuf), player) << (player ? *player : "unset");
    EXPECT_EQ(value_in(got, "MURVEK_LAUNCHER_SET"), std::nullopt);
  }
}

}  // namespace
}  // namespace murvek
