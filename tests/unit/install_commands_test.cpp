/*
 * Runs the install commands against real files in a temporary folder and compares what they
 * return, what they write to the settings file and what they leave on disk. A typical test builds
 * a game folder, stores its path and version through the settings code, calls one command with the
 * recording app's handle, then looks at all three. Two ideas run through the cases: the recorded
 * version outlives a missing game, and a failed command leaves the record as it was. The launch
 * tests start real shell scripts, so they wait by polling for marker files instead of relying on
 * fixed pauses.
 */
#include "install/install_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "common/os_error.hpp"
#include "install/settings.hpp"
#include "support/recording_app.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace murvek {
namespace {

using test::ScopedEnv;

namespace fs = std::filesystem;
using test::read_file;
using test::RecordingApp;
using test::TempDir;
using test::write_file;

// Compared with the whole settings file, so key order, the two-space indent and the absence of a
// final newline all count.
constexpr const char* kBothNull = "{\n  \"install_path\": null,\n  \"installed_version\": null\n}";

// Member order matters: data_dir and game are built from tmp, and app from data_dir, so tmp has to
// be declared first. It is then also destroyed last.
class InstallCommands : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path data_dir = tmp / "data";
  RecordingApp app{data_dir};
  // A space in the name: the program is started without any shell in between.
  fs::path game = tmp / "Murvek Games/Mein Spiel";

  // Goes through the same save_settings as production code, so a nullopt ends up as null in the
  // file and not as an absent key.
  void record(std::optional<std::string> path, std::optional<std::string> version) {
    save_settings(app.handle(), Settings{std::move(path), std::move(version)});
  }
  Settings recorded() { return load_settings(app.handle()); }
  std::string settings_text() { return read_file(data_dir / "settings.json"); }
  void write_program(const std::string& name, const std::string& text, mode_t mode) {
    fs::create_directories(game);
    write_file(game / name, text);
    // An explicit chmod gives exactly the requested mode, whatever umask the test process runs
    // with.
    ASSERT_EQ(::chmod((game / name).c_str(), mode), 0);
  }
};

// Polls every 10 ms for 1000 rounds, so it gives up after roughly ten seconds plus the time spent
// in done().
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look after the last pause, so a condition that came true during it still counts.
  return done();
}

std::string status_json(const InstallStatus& s) { return to_json(s).dump(); }

TEST_F(InstallCommands, FreshStartReportsNothingInstalled) {
  EXPECT_EQ(status_json(check_game_installed(app.handle())),
            R"({"installed":false,"path":null,"version":null})");
  // The same unset version shows up in two ways: null in the status, but the string "0.0.0" here.
  EXPECT_EQ(get_game_version(app.handle()), "0.0.0");
  auto launched = launch_game(app.handle());
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error(), "Kein Installationspfad gespeichert");
}

// One row of the table: make fills the game folder, which has just been deleted, and installed is
// the expected verdict.
struct StateCase {
  const char* name;
  std::function<void(const fs::path& game)> make;
  // The version written to the record, not the one expected back; the status hides it when the
  // game is not installed.
  std::optional<std::string> version;
  bool installed;
};

TEST_F(InstallCommands, CheckGameInstalledFollowsTheStateTable) {
  auto touch = [](const fs::path& p) { write_file(p, "x"); };
  // One of the three program names must exist in the folder. version.txt alone does not count, a
  // folder is enough for MurvekLite.app, and links are judged by whether their target exists.
  const StateCase cases[] = {
      {"folder missing", [](const fs::path&) {}, "1.0", false},
      {"empty folder", [](const fs::path& g) { fs::create_directories(g); }, "1.0", false},
      {"only version.txt",
       [&](const fs::path& g) {
         fs::create_directories(g);
         touch(g / "version.txt");
       },
       "1.0", false},
      {"dangling program link",
       [](const fs::path& g) {
         fs::create_directories(g);
         fs::create_symlink(g / "nowhere", g / "MurvekLite.x86_64");
       },
       "1.0", false},
      {"program, no version",
       [&](const fs::path& g) {
         fs::create_directories(g);
         touch(g / "MurvekLite.x86_64");
       },
       std::nullopt, true},
      {"program and version",
       [&](const fs::path& g) {
         fs::create_directories(g);
         touch(g / "MurvekLite.x86_64");
       },
       "1.0", true},
      {"only MurvekLite.exe",
       [&](const fs::path& g) {
         fs::create_directories(g);
         touch(g / "MurvekLite.exe");
       },
       "2.0", true},
      {"only a folder MurvekLite.app",
       [](const fs::path& g) { fs::create_directories(g / "MurvekLite.app"); }, "2.0", true},
      {"program link to a file",
       [&](const fs::path& g) {
         fs::create_directories(g);
         touch(g / "real");
         fs::create_symlink(g / "real", g / "MurvekLite.x86_64");
       },
       "3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the files of one row from deciding the next, and makes "folder missing" true whatever
    // ran before.
    fs::remove_all(game);
    c.make(game);
    record(game.string(), c.version);
    InstallStatus s = check_game_installed(app.handle());
    EXPECT_EQ(s.installed, c.installed);
    EXPECT_EQ(s.path, game.string());
    // With "1.0" recorded and an empty folder, the status gives no version while get_game_version
    // still answers "1.0". With a program but no recorded version they give null and "0.0.0".
    EXPECT_EQ(s.version, c.installed ? c.version : std::nullopt);
    EXPECT_EQ(get_game_version(app.handle()), c.version.value_or("0.0.0"));
  }
}

TEST_F(InstallCommands, TrailingSlashInTheRecordedPath) {
  fs::create_directories(game);
  write_file(game / "MurvekLite.exe", "");
  // The slash must not disturb the search for the program, and it comes back unchanged in the
  // reported path. The empty program file shows that only existence is checked.
  record(game.string() + "/", "1");
  EXPECT_EQ(status_json(check_game_installed(app.handle())),
            R"({"installed":true,"path":")" + game.string() + R"(/","version":"1"})");
}

TEST_F(InstallCommands, ChangeInstallPathKeepsTheVersion) {
  fs::create_directories(game);
  write_file(game / "MurvekLite.x86_64", "");
  record(game.string(), "1.4");
  fs::path other = tmp / "leer";
  fs::create_directories(other);

  // Changing the path only rewrites the record. The new folder is empty, so the status turns to
  // not installed, yet "1.4" stays stored.
  ASSERT_TRUE(change_install_path(app.handle(), other.string()).ok());
  EXPECT_EQ(status_json(check_game_installed(app.handle())),
            R"({"installed":false,"path":")" + other.string() + R"(","version":null})");
  EXPECT_EQ(get_game_version(app.handle()), "1.4");
  EXPECT_TRUE(fs::exists(game / "MurvekLite.x86_64"));  // nothing moved

  // An empty path is stored as an empty string, which is a different state from null.
  change_install_path(app.handle(), "");
  EXPECT_EQ(recorded(), (Settings{"", "1.4"}));
  EXPECT_EQ(settings_text(), "{\n  \"install_path\": \"\",\n  \"installed_version\": \"1.4\"\n}");

  // Blanks, doubled slashes and dots are stored exactly as given; nothing trims or normalizes
  // them.
  change_install_path(app.handle(), " /nicht/normalisiert//./ ");
  EXPECT_EQ(recorded().install_path, " /nicht/normalisiert//./ ");
}

TEST_F(InstallCommands, UninstallWithNothingRecordedWritesAnEmptyRecord) {
  // Succeeds without any path and still writes the file, although no settings were saved
  // beforehand.
  ASSERT_TRUE(uninstall_game(app.handle()).ok());
  EXPECT_EQ(settings_text(), kBothNull);
}

TEST_F(InstallCommands, UninstallOfAMissingFolderClearsTheRecord) {
  // The game folder is never created here, so a folder that is already gone counts as a successful
  // uninstall.
  record(game.string(), "1");
  ASSERT_TRUE(uninstall_game(app.handle()).ok());
  EXPECT_EQ(settings_text(), kBothNull);
}

TEST_F(InstallCommands, UninstallRemovesTheTreeButNotWhatLinksPointAt) {
  fs::path outside = tmp / "outside";
  fs::create_directories(outside / "deep");
  write_file(outside / "deep/keep.txt", "keep");
  write_file(outside / "file.txt", "keep");

  fs::create_directories(game / "Data/Sub/Leer");
  write_file(game / "MurvekLite.x86_64", "x");
  write_file(game / "Data/Sub/a.bin", "a");
  // Removal must delete these links as entries and never descend through them, or the files in
  // outside would be lost.
  fs::create_symlink(outside, game / "Data/outside-folder");
  fs::create_symlink(outside / "file.txt", game / "outside-file");
  fs::create_symlink(tmp / "nowhere", game / "dangling");
  record(game.string(), "1");

  ASSERT_TRUE(uninstall_game(app.handle()).ok());
  // symlink_status examines the entry itself, so even a dangling link left at this path would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(game)));
  EXPECT_TRUE(fs::exists(game.parent_path()));
  EXPECT_EQ(read_file(outside / "deep/keep.txt"), "keep");
  EXPECT_EQ(read_file(outside / "file.txt"), "keep");
  EXPECT_EQ(settings_text(), kBothNull);
}

TEST_F(InstallCommands, UninstallOfARecordedLinkRemovesOnlyTheLink) {
  fs::path real = tmp / "real-game";
  fs::create_directories(real / "Data");
  write_file(real / "MurvekLite.x86_64", "x");
  fs::create_directories(game.parent_path());
  // Here the recorded path itself is the link; the folder it leads to must keep its contents.
  fs::create_symlink(real, game);
  record(game.string(), "1");

  ASSERT_TRUE(uninstall_game(app.handle()).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(game)));
  EXPECT_TRUE(fs::exists(real / "MurvekLite.x86_64"));
  EXPECT_TRUE(fs::is_directory(real / "Data"));
  EXPECT_EQ(settings_text(), kBothNull);
}

TEST_F(InstallCommands, FailedUninstallKeepsTheRecord) {
  fs::create_directories(game.parent_path());
  // A plain file where a folder is expected makes the removal fail with ENOTDIR.
  write_file(game, "kein Ordner");
  record(game.string(), "1.2");
  const std::string before = settings_text();

  auto r = uninstall_game(app.handle());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Deinstallation fehlgeschlagen: " + os_error_text(ENOTDIR));
  // The line above uses os_error_text on both sides, so it could not notice that helper losing its
  // number suffix; this check does.
  EXPECT_NE(r.error().find(" (os error "), std::string::npos);
  // The record may be cleared only after the removal has succeeded, otherwise the path of a game
  // still on disk would be forgotten.
  EXPECT_EQ(settings_text(), before);
  EXPECT_EQ(read_file(game), "kein Ordner");
}

struct StartFailure {
  const char* name;
  std::function<void()> make;
  int err;
};

TEST_F(InstallCommands, LaunchReportsAStartThatFails) {
  // Each row names the errno that must reach the message. Only MurvekLite.x86_64 is started, so a
  // lone .exe gives ENOENT even though it counts as installed. A script whose interpreter is
  // absent also gives ENOENT, and a file of unknown format must yield ENOEXEC instead of being
  // passed to a shell.
  const StartFailure cases[] = {
      {"folder missing", [] {}, ENOENT},
      {"program missing", [&] { fs::create_directories(game); }, ENOENT},
      {"only MurvekLite.exe", [&] { write_program("MurvekLite.exe", "#!/bin/sh\n", 0755); },
       ENOENT},
      {"dangling link",
       [&] {
         fs::create_directories(game);
         fs::create_symlink(tmp / "nowhere", game / "MurvekLite.x86_64");
       },
       ENOENT},
      {"not executable", [&] { write_program("MurvekLite.x86_64", "#!/bin/sh\nexit 0\n", 0644); },
       EACCES},
      {"a folder", [&] { fs::create_directories(game / "MurvekLite.x86_64"); }, EACCES},
      {"not a program",
       [&] { write_program("MurvekLite.x86_64", std::string("\x01\x02garbage", 9), 0755); },
       ENOEXEC},
      {"interpreter missing",
       [&] { write_program("MurvekLite.x86_64", "#!/nonexistent/sh\n", 0755); }, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game);
    c.make();
    record(game.string(), "1");
    auto r = launch_game(app.handle());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Spiel starten fehlgeschlagen: " + os_error_text(c.err));
    EXPECT_EQ(recorded(), (Settings{game.string(), "1"}));
  }
}

// /proc/<pid>/stat: "pid (comm) state ppid ..."; nothing once the process is collected.
std::optional<std::pair<char, pid_t>> proc_state(pid_t pid) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The program name may itself contain spaces or parentheses, so only the last closing one marks
  // where the fixed fields begin.
  auto close = text.rfind(')');
  // State sits two characters after the parenthesis and the parent id four after it. In "42 (sh) S
  // 7 ..." the parenthesis is at 6, S at 8 and 7 at 10.
  if (close == std::string::npos || close + 4 > text.size()) return std::nullopt;
  char state = text[close + 2];
  pid_t ppid = std::atoi(text.c_str() + close + 4);
  return std::make_pair(state, ppid);
}

TEST_F(InstallCommands, LaunchStartsTheGameAndCollectsItsExit) {
  const fs::path marker = tmp / "marker";
  // The script writes to a temporary name and then renames it, so once the marker exists all four
  // lines are complete. $$ is the id of the started process itself.
  write_program("MurvekLite.x86_64",
                "#!/bin/sh\n"
                "{ echo $$; echo $#; pwd; echo \"$MURVEK_GAME_PROBE\"; } > '" +
                    marker.string() +
                    ".tmp'\n"
                    "mv '" +
                    marker.string() + ".tmp' '" + marker.string() + "'\n",
                0755);
  record(game.string(), "1");
  // Set before the launch, because a child receives its environment when it is started.
  ScopedEnv probe("MURVEK_GAME_PROBE", "aus dem Launcher");

  ASSERT_TRUE(launch_game(app.handle()).ok());
  ASSERT_TRUE(eventually([&] { return fs::exists(marker); }));
  std::istringstream lines(read_file(marker));
  std::string pid_text, argc, cwd, probe_value;
  std::getline(lines, pid_text);
  std::getline(lines, argc);
  std::getline(lines, cwd);
  std::getline(lines, probe_value);
  EXPECT_EQ(argc, "0");
  EXPECT_EQ(fs::path(cwd), fs::current_path());  // the launcher's folder, not the game's
  EXPECT_EQ(probe_value, "aus dem Launcher");

  // Once the game ends nothing of it stays behind as a zombie child of ours.
  const pid_t pid = std::stoi(pid_text);
  // A zombie keeps its /proc entry with us as parent, so this holds only once the exit status has
  // been collected. Comparing the parent also copes with the id being reused by an unrelated
  // process.
  EXPECT_TRUE(eventually([&] {
    auto st = proc_state(pid);
    return !st || st->second != ::getpid();
  }));
}

TEST_F(InstallCommands, LaunchAnswersWhileTheGameStillRuns) {
  const fs::path go = tmp / "go", done = tmp / "done";
  // Waits (at most ten seconds) for the test to let it finish.
  write_program("MurvekLite.x86_64",
                "#!/bin/sh\n"
                "i=0\n"
                "while [ ! -e '" +
                    go.string() +
                    "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
                    "touch '" +
                    done.string() + "'\n",
                0755);
  record(game.string(), "1");

  ASSERT_TRUE(launch_game(app.handle()).ok());
  // The script cannot have ended normally yet, since go does not exist. A launch that waited for
  // the game would block until the script's loop ran out, and done would already be there.
  EXPECT_FALSE(fs::exists(done));
  write_file(go, "");
  EXPECT_TRUE(eventually([&] { return fs::exists(done); }));
}

}  // namespace
}  // namespace murvek
