// What an install or update leaves behind when it fails or its process is killed at any step:
// the old game byte for byte, the new game whole, or a folder marked incomplete that the page is
// offered to repair. Files the archive does not hold (saves) survive every one of them.

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/command_table.hpp"
#include "install/download_install.hpp"
#include "install/install_folder.hpp"
#include "install/settings.hpp"
#include "support/https_server.hpp"
#include "support/quick_http.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"
#include "unit/zip_fixtures.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child runs
// with the test's current environment.
extern char** environ;

namespace murvek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

using Tree = std::map<std::string, std::string>;

// The game as the player sees it: every file but the installer's own leftovers.
Tree game_files(const fs::path& root) {
  Tree files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    // Tests the first path component only: "data/pak1.bin" is judged by "data", and a name without
    // a slash is taken whole. The walk still enters a reserved folder, but everything inside
    // shares that first component and is skipped too.
    if (reserved_install_name(rel.substr(0, rel.find('/')))) continue;
    // Folders get no entry of their own, so an empty folder left behind does not make two trees
    // differ.
    if (e.is_regular_file()) files[rel] = read_file(e.path());
  }
  return files;
}

// A release: version.txt, the program and enough data files for several unpacking threads.
Tree release(const std::string& version) {
  Tree files{{"version.txt", version + "\n"}, {"MurvekLite.x86_64", "#!/bin/sh\necho " + version}};
  for (int i = 0; i < 24; ++i) {
    // Sizes run from 20,000 bytes for pak0 to 22,300 for pak23, each filled with its own letter
    // from a to x.
    std::string body(20'000 + i * 100, static_cast<char>('a' + i));
    // Overwrites the start without changing the length, so each data file differs between two
    // versions and a mixture of old and new files cannot pass for either release.
    body.replace(0, version.size(), version);
    files["data/pak" + std::to_string(i) + ".bin"] = body;
  }
  return files;
}

// Entries follow the map's byte order: MurvekLite.x86_64, then data/, then version.txt. That is
// why damaging version.txt hits the last entry and data/pak1.bin an early one.
std::string zip_of(const Tree& files, std::optional<std::string> broken = std::nullopt) {
  std::vector<test::RawEntry> entries;
  for (const auto& [name, content] : files) {
    test::RawEntry e{name, 8, test::raw_deflate(content), test::crc_of(content), content.size()};
    // Flips one bit of the stored checksum only; the compressed data still unpacks. A nullopt
    // equals no name, so by default nothing is damaged.
    if (broken == name) e.crc ^= 1;
    entries.push_back(e);
  }
  // The archive exists on disk only briefly: its bytes are read into the result before dir is
  // destroyed.
  test::TempDir dir;
  test::write_raw_zip(dir / "a.zip", entries);
  return read_file(dir / "a.zip");
}

// Returns the raw wait status, to be decoded with the W... macros. nullopt means that the child
// could not be started or was still running after 60 seconds; in the latter case it is killed and
// collected first.
std::optional<int> run_child(const std::vector<std::string>& args) {
  // argv needs writable strings that stay in place until the spawn, hence a private copy that no
  // longer grows once pointers into it are taken.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // No PATH search takes place, so the first argument has to be a path to the program.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // With WNOHANG the call returns 0 while the child is running, and its id once it has ended.
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

// Sets or clears the immutable flag; false where the file system has none.
bool set_immutable(const fs::path& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  // Changes one bit of the flags just read and keeps the rest. If the read failed, ok is false and
  // the next line does not write anything.
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

// Each test gets its own server, environment changes and root folder. The tests switch between
// releases by serving another archive under the same address.
class InstallSafety : public ::testing::Test {
 protected:
  void SetUp() override { test::trust_test_ca(env_, server_); }

  std::string base() const { return server_.url("/downloads"); }
  void serve_archive(const std::string& zip) {
    server_.serve("/downloads/MurvekLite_linux.zip",
                  test::text_response(200, zip, "application/zip"));
  }

  // check_for_updates as the page calls it.
  nlohmann::ordered_json check(const test::RecordingApp& app, const std::string& base_url) {
    // Finds the command by name in the launcher's table, so its registration and JSON reply are
    // covered too. Passing the address in lets the same app be asked against an unreachable
    // server.
    host::CommandTable table = host::launcher_commands(base_url);
    host::Reply reply = host::find_command(table, "check_for_updates")->body(app.handle(), {});
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void.
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    return reply.value;
  }

  test::HttpsServer server_;
  test::ScopedEnv env_;
  test::TempDir root_;
};

// Each row installs 0.1.0 in this process, then lets a child process install 0.2.0 over it and
// fail at a chosen point. A separate process is needed because the kill cannot be caught and would
// otherwise end the tests themselves.
TEST_F(InstallSafety, EveryFailurePointLeavesAPlayableOrRepairableGame) {
  enum class After { old_game, new_game, marked };
  struct Case {
    const char* name;
    // Appended to the child's command line as it stands; an empty list lets the install run to its
    // own end.
    std::vector<std::string> kill_at;   // step and count for the child, or none
    std::optional<std::string> broken;  // entry with a wrong checksum
    bool immutable_live_file = false;   // a live file the moves cannot replace
    After after;
  };
  // The marker is the dividing line. Failures up to "before_marker" must leave the old game
  // untouched, while from the first move on the folder counts as incomplete, even when all moves
  // are done and only the record is unsaved.
  const Case cases[] = {
      {"damaged archive: the last entry's checksum", {}, "version.txt", false, After::old_game},
      {"damaged archive: an early entry", {}, "data/pak1.bin", false, After::old_game},
      {"killed while staging", {"entry_staged", "6"}, {}, false, After::old_game},
      {"killed with everything staged", {"before_marker", "0"}, {}, false, After::old_game},
      {"killed during the moves", {"file_moved", "5"}, {}, false, After::marked},
      {"a move refused", {}, {}, true, After::marked},
      {"killed before the record is saved", {"moves_done", "0"}, {}, false, After::marked},
      {"nothing goes wrong", {}, {}, false, After::new_game},
  };
  const Tree old_release = release("0.1.0");
  const Tree new_release = release("0.2.0");
  const std::string old_zip = zip_of(old_release);
  // Stays at 0.1.0 for all rows, even while the 0.2.0 archive is served. An update offered later
  // therefore cannot come from a newer version number, only from the incomplete folder.
  server_.serve("/downloads/version.txt", test::text_response(200, "0.1.0\n"));
  const std::string unreachable =
      "https://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/downloads";

  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path game = root_ / ("game" + std::to_string(n));
    // The counter advances only after both names are built, so every row has a matching pair of
    // fresh folders and inherits no marker or settings.
    const fs::path data = root_ / ("data" + std::to_string(n++));
    test::RecordingApp app(data);

    serve_archive(old_zip);
    auto installed = download_and_install(app.handle(), base(), game.string(), test::quick_http());
    ASSERT_TRUE(installed.ok()) << installed.error();
    fs::create_directories(game / "saves");
    write_file(game / "saves/slot1.sav", "the player's save");
    // Taken after the save was written, so comparing with before covers the save as well.
    const Tree before = game_files(game);

    serve_archive(zip_of(new_release, c.broken));
    // Setting the flag needs privileges and a file system that supports it; without them this one
    // row is left out and the others still run.
    if (c.immutable_live_file && !set_immutable(game / "data/pak9.bin", true)) {
      std::cout << "no immutable files here; row skipped\n";
      continue;
    }
    std::vector<std::string> args = {MURVEK_INSTALL_CHILD, base(), game.string(), data.string()};
    args.insert(args.end(), c.kill_at.begin(), c.kill_at.end());
    std::optional<int> status = run_child(args);
    // Cleared before any assertion can leave the test, because an immutable file could not be
    // deleted or replaced afterwards.
    if (c.immutable_live_file) set_immutable(game / "data/pak9.bin", false);
    ASSERT_TRUE(status) << "the install did not end";
    if (!c.kill_at.empty()) {
      // Proves that the child really reached the named step. A child that merely ran too long
      // cannot pass for this, since run_child reports that as nullopt.
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
    }

    Tree after = game_files(game);
    EXPECT_EQ(after["saves/slot1.sav"], "the player's save");
    // The save is in no archive, so it has to go before the tree can equal new_release.
    after.erase("saves/slot1.sav");
    switch (c.after) {
      case After::old_game:
        EXPECT_TRUE(game_files(game) == before);
        EXPECT_FALSE(install_incomplete(game));
        EXPECT_EQ(load_settings(app.handle()).installed_version, "0.1.0");
        EXPECT_EQ(check(app, base())["update_available"], false);
        break;
      case After::new_game:
        EXPECT_TRUE(after == new_release);
        EXPECT_FALSE(install_incomplete(game));
        EXPECT_EQ(load_settings(app.handle()).installed_version, "0.2.0");
        break;
      case After::marked: {
        EXPECT_TRUE(install_incomplete(game));
        // The record is written last, so it still names the old version although some or all files
        // may already be new.
        EXPECT_EQ(load_settings(app.handle()).installed_version, "0.1.0");
        // The server went back to the old release, or cannot be reached: still offered.
        auto rolled_back = check(app, base());
        EXPECT_EQ(rolled_back["update_available"], true);
        EXPECT_EQ(rolled_back["latest_version"], "0.1.0");
        auto offline = check(app, unreachable);
        EXPECT_EQ(offline["update_available"], true);
        EXPECT_EQ(offline["latest_version"], "0.1.0");
        // The offered click is the normal install; it repairs the folder.
        serve_archive(old_zip);
        auto repaired =
            download_and_install(app.handle(), base(), game.string(), test::quick_http());
        ASSERT_TRUE(repaired.ok()) << repaired.error();
        // Equality with before means that no file of the interrupted release remains mixed in and
        // that the save survived the repair too.
        EXPECT_TRUE(game_files(game) == before);
        EXPECT_FALSE(install_incomplete(game));
        EXPECT_EQ(check(app, base())["update_available"], false);
        break;
      }
    }
  }
}

// One install per folder: a second one, here or from another process, is refused at once and
// touches nothing; the first runs on to its end.
TEST_F(InstallSafety, ASecondInstallIntoTheSameFolderIsRefused) {
  const fs::path game = root_ / "game";
  const fs::path data = root_ / "data";
  test::RecordingApp app(data);
  test::Response slow = test::text_response(200, zip_of(release("1.0.0")), "application/zip");
  // Ten pieces with 100 ms pauses stretch the download to about a second, which leaves time for
  // both competing attempts.
  slow.pieces = 10;
  slow.piece_delay = 100ms;
  server_.serve("/downloads/MurvekLite_linux.zip", slow);

  std::optional<Result<std::string>> first;
  // The result is written by the thread and read only after join. The wait for a first event makes
  // sure that this install is under way before the second one starts.
  std::thread running([&] { first = download_and_install(app.handle(), base(), game.string()); });
  while (app.events().empty()) std::this_thread::sleep_for(5ms);

  // The added slash checks that the same folder is recognized under a different spelling.
  auto again = download_and_install(app.handle(), base(), game.string() + "/");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Installation läuft bereits in diesem Ordner");
  std::optional<int> other =
      run_child({MURVEK_INSTALL_CHILD, base(), game.string(), data.string()});
  // The other process has to end by itself with code 3, not through a signal or the time limit.
  ASSERT_TRUE(other && WIFEXITED(*other) && WEXITSTATUS(*other) == 3);

  running.join();
  ASSERT_TRUE(first && first->ok()) << (first ? first->error() : "");
  EXPECT_EQ(first->value(), "1.0.0");
  // A single request shows that neither refused attempt got as far as downloading.
  EXPECT_EQ(server_.request_count("/downloads/MurvekLite_linux.zip"), 1);
  EXPECT_FALSE(fs::exists(game / kInstallLockName));

  // Once it has ended, the folder is free again.
  serve_archive(zip_of(release("1.0.1")));
  auto next = download_and_install(app.handle(), base(), game.string());
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next.value(), "1.0.1");
}

// Folders refused before anything is downloaded or created.
TEST_F(InstallSafety, UnsuitableFoldersAreRefusedBeforeTheDownload) {
  test::RecordingApp app(root_ / "data");
  serve_archive(zip_of(release("1.0.0")));
  // A plain relative path, one starting with a dot and an empty one: none is absolute, so all
  // three get the same message.
  for (const std::string relative : {"Murvek Games/MurvekLite", "./game", ""}) {
    auto r = download_and_install(app.handle(), base(), relative);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Installationsordner ungeeignet: kein absoluter Pfad");
  }
  // A relative path would have been created below the working directory, so that is where to look.
  EXPECT_FALSE(fs::exists("Murvek Games"));

  const fs::path mount = root_ / "noexec";
  fs::create_directories(mount);
  // Mounting needs privileges. Where it fails the test is reported as skipped, but the checks on
  // relative paths have already run by then.
  if (::mount("tmpfs", mount.c_str(), "tmpfs", MS_NOEXEC, "size=4m") != 0)
    GTEST_SKIP() << "cannot mount a noexec file system here";
  // Neither folder below the mount point exists yet, so the verdict has to come from the file
  // system they would be created on. The mount is detached before the assertions, so a failed one
  // does not leave it behind.
  auto r = download_and_install(app.handle(), base(), (mount / "Murvek Games/MurvekLite").string());
  ::umount2(mount.c_str(), MNT_DETACH);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error(),
      "Installationsordner ungeeignet: dort können keine Programme gestartet werden (noexec)");
  // Counts over the whole test, so it covers the relative paths as well as the noexec folder.
  EXPECT_EQ(server_.request_count("/downloads/MurvekLite_linux.zip"), 0);
  // A refused folder must not be recorded as the install path either.
  EXPECT_FALSE(load_settings(app.handle()).install_path);
}

// Where the file system keeps no locks, two installs into one folder each get temporary names of
// their own, which no archive entry can take; what they leave is cleared later, at once by an
// install that holds the lock, else once nobody has touched it for a while.
TEST_F(InstallSafety, WithoutALockEveryInstallHasItsOwnTemporaryNames) {
  const fs::path game = root_ / "game";
  fs::create_directories(game);
  const InstallLock none;  // what lock_install_folder gives where flock is refused
  const InstallTempNames a = install_temp_names(none), b = install_temp_names(none);
  EXPECT_NE(a.archive, b.archive);
  EXPECT_NE(a.staging, b.staging);
  for (const std::string& name : {a.archive, a.staging, b.archive, b.staging}) {
    EXPECT_NE(name, kDownloadTempName);
    EXPECT_TRUE(reserved_install_name(name)) << name;
  }
  EXPECT_FALSE(reserved_install_name("_download_temp.txt"));

  write_file(game / a.archive, "a download in progress");
  fs::create_directories(game / a.staging / "data");
  write_file(game / b.archive, "left by a killed install");
  fs::create_directories(game / b.staging / "data");
  const auto long_ago = fs::file_time_type::clock::now() - 1h;
  fs::last_write_time(game / b.archive, long_ago);
  fs::last_write_time(game / b.staging, long_ago);
  sweep_install_leftovers(game, none);
  EXPECT_TRUE(fs::exists(game / a.archive));
  EXPECT_TRUE(fs::exists(game / a.staging));
  EXPECT_FALSE(fs::exists(game / b.archive));
  EXPECT_FALSE(fs::exists(game / b.staging));

  Result<InstallLock> held = lock_install_folder(game);
  ASSERT_TRUE(held.ok()) << held.error();
  EXPECT_EQ(install_temp_names(held.value()).archive, kDownloadTempName);
  EXPECT_EQ(install_temp_names(held.value()).staging, kStagingFolderName);
  write_file(game / kDownloadTempName, "resumed by the next install");
  sweep_install_leftovers(game, held.value());
  EXPECT_FALSE(fs::exists(game / a.archive));
  EXPECT_FALSE(fs::exists(game / a.staging));
  EXPECT_TRUE(fs::exists(game / kDownloadTempName));
}

}  // namespace
}  // namespace murvek
