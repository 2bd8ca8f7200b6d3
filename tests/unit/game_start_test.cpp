#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "install/launch.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"

namespace murvek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path write_game(const test::TempDir& dir, const std::string& body) {
  const fs::path game = dir / "MurvekLite.x86_64";
  test::write_file(game, "#!/bin/sh\n" + body);
  ::chmod(game.c_str(), 0755);
  return game;
}

// The first game-start-failed event within `wait`, or nothing.
std::optional<std::string> failure_event(const test::RecordingApp& app, std::chrono::seconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  do {
    for (const auto& e : app.events())
      if (e.name == kGameStartFailedEvent)
        return nlohmann::json::parse(e.payload_json).get<std::string>();
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

// A game that ends within the window with a failure is reported with its status or signal and
// leaves its last words in game-start.log; one that ends well, or only after the window, is not.
TEST(GameStart, AGameThatEndsAtOnceWithAFailureIsReported) {
  struct Case {
    const char* what;
    const char* body;
    std::chrono::milliseconds window;
    std::optional<std::string> shown;
    const char* logged;
  };
  const Case cases[] = {
      {"missing library", "echo 'libSDL2.so: cannot open shared object file' >&2\nexit 127\n",
       3000ms, "Spiel wurde sofort beendet (Status 127)",
       "libSDL2.so: cannot open shared object file\n"},
      {"crash", "echo 'about to crash' >&2\nkill -SEGV $$\n", 3000ms,
       "Spiel wurde sofort beendet (Signal SIGSEGV)", "about to crash\n"},
      {"ends well at once", "echo 'bye' >&2\nexit 0\n", 3000ms, std::nullopt, nullptr},
      {"fails after the window", "sleep 0.6\nexit 3\n", 200ms, std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    test::RecordingApp app(dir / "data");
    ASSERT_TRUE(start_game(app.handle(), write_game(dir, c.body).string(), c.window).ok());
    EXPECT_EQ(failure_event(app, c.shown ? 20s : 2s), c.shown);
    const fs::path log = dir / "data" / kGameStartLogName;
    if (c.logged) {
      ASSERT_TRUE(fs::exists(log));
      EXPECT_EQ(test::read_file(log), *c.shown + "\n" + c.logged);
    } else {
      EXPECT_FALSE(fs::exists(log));
    }
  }
}

// The log keeps the last hundred lines, ended, and a program that cannot be run is refused at
// once without an event.
TEST(GameStart, TheLogKeepsTheLastLinesAndABadProgramFailsAtOnce) {
  test::TempDir dir;
  test::RecordingApp app(dir / "data");
  const fs::path game =
      write_game(dir,
                 "i=0\nwhile [ $i -lt 250 ]; do i=$((i+1)); echo \"line $i\" >&2; done\n"
                 "printf 'no newline' >&2\nexit 1\n");
  ASSERT_TRUE(start_game(app.handle(), game.string()).ok());
  ASSERT_TRUE(failure_event(app, 20s));
  std::string expected = "Spiel wurde sofort beendet (Status 1)\n";
  for (int i = 152; i <= 250; ++i) expected += "line " + std::to_string(i) + "\n";
  expected += "no newline\n";
  EXPECT_EQ(test::read_file(dir / "data" / kGameStartLogName), expected);

  test::RecordingApp none(dir / "none");
  test::write_file(dir / "not-executable", "#!/bin/sh\n");
  for (const fs::path& bad : {dir / "missing", dir / "not-executable"}) {
    auto r = start_game(none.handle(), bad.string(), 200ms);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().find("(os error"), std::string::npos) << r.error();
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(none.events().empty());
}

struct LauncherRun {
  int status = -1;
  std::string stderr_text;
};

// Runs game_start_child as a launcher that starts GAME and ends after STAY_MS, with fd 9 open
// as the player passed it, and collects its standard error until every writer has closed it
// (the launcher, and whatever it left passing the game's on).
LauncherRun run_launcher(const fs::path& game, int window_ms, const fs::path& data, int stay_ms,
                         const std::string& fd_list = "") {
  int err[2];
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const int nine = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  ::posix_spawn_file_actions_adddup2(&actions, nine, 9);
  for (int fd = 3; fd < 9; ++fd) ::posix_spawn_file_actions_addclose(&actions, fd);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 10);
  std::string env_fd = "MURVEK_TEST_FD_LIST=" + fd_list;
  std::string w = std::to_string(window_ms), s = std::to_string(stay_ms);
  std::string g = game.string(), d = data.string();
  char* argv[] = {
      const_cast<char*>(MURVEK_GAME_START_CHILD), g.data(), w.data(), d.data(), s.data(), nullptr};
  char* envp[] = {env_fd.data(), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp), 0);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(err[1]);
  ::close(nine);
  LauncherRun run;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{err[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    run.stderr_text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(err[0]);
  ::waitpid(pid, &run.status, 0);
  return run;
}

// The game gets the standard streams and what the player passed the launcher, none of the
// descriptors the launcher's libraries left open.
TEST(GameStart, TheGameGetsOnlyThePlayersDescriptors) {
  test::TempDir dir;
  const fs::path list = dir / "fds";
  LauncherRun run = run_launcher(MURVEK_GAME_START_CHILD, 3000, dir / "data", 2000, list.string());
  EXPECT_EQ(run.status, 0) << run.stderr_text;
  ASSERT_TRUE(fs::exists(list)) << run.stderr_text;
  EXPECT_EQ(test::read_file(list), "0\n1\n2\n9\n");
}

// A game that outlives the launcher keeps writing to its standard error, and the words still
// reach the launcher's; they are never a broken pipe that ends the game.
TEST(GameStart, TheGamesStandardErrorOutlivesTheLauncher) {
  test::TempDir dir;
  const fs::path done = dir / "done";
  const fs::path game =
      write_game(dir, "echo early >&2\nsleep 1\necho late >&2\necho still >&2\ntouch '" +
                          done.string() + "'\n");
  LauncherRun run = run_launcher(game, 200, dir / "data", 400);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.stderr_text, "early\nlate\nstill\n");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(done) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fs::exists(done));
}

}  // namespace
}  // namespace murvek
