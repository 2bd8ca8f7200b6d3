// A power cut at any step of an install, an update or a self-update, on the test file system that
// keeps only what was synced: after a new start the game folder is the old game byte for byte,
// the new game whole, or marked incomplete and offered for repair, never playable on a file
// whose content is not the release's; the launcher file is the old or the new one whole; the
// player's own file survives every cut.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/fd_io.hpp"
#include "common/release_manifest.hpp"
#include "host/command_table.hpp"
#include "install/download_install.hpp"
#include "install/install_folder.hpp"
#include "install/install_record.hpp"
#include "install/settings.hpp"
#include "support/https_server.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"
#include "support/test_fs.hpp"
#include "unit/game_files.hpp"
#include "unzip/archive_listing.hpp"
#include "update/self_update.hpp"

extern char** environ;

namespace murvek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

using test::Files;
using test::noise;

constexpr const char* kArchivePath = "/downloads/MurvekLite_linux.zip";
constexpr const char* kPlayerFile = "saves/slot1.sav";

// Enough files for several unpacking threads and several moves; release two changes some,
// adds one in a new folder and drops one.
Files release(int n) {
  Files f{{"version.txt", std::to_string(n) + ".0\n"},
          {"MurvekLite.x86_64", "#!/bin/sh\necho game " + std::to_string(n) + "\n"}};
  for (int i = 0; i < 12; ++i)
    f["data/pak" + std::to_string(i) + ".bin"] = noise(40'000 + i * 1000, i + (i % 3 ? 0 : n));
  if (n == 1) f["old/removed.txt"] = "dropped in release two\n";
  if (n == 2) f["extra/new.bin"] = noise(30'000, 77);
  return f;
}

// The game as the player sees it: no bookkeeping of the installer's.
Files game_files(const fs::path& root) {
  Files files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    const std::string first = rel.substr(0, rel.find('/'));
    if (reserved_install_name(first) || first == kInstallRecordName ||
        is_replace_temp(first, kInstallRecordName))
      continue;
    if (e.is_regular_file()) files[rel] = read_file(e.path());
  }
  return files;
}

// What a test writes is synced as the disk would have it long before the cut.
void sync_tree(const fs::path& root) {
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    Fd fd(::open(e.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    ASSERT_GE(fd.get(), 0) << e.path();
    ASSERT_EQ(::fsync(fd.get()), 0) << e.path();
  }
  Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::fsync(fd.get()), 0);
}

std::optional<int> run_child(const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child prints the version it installed; the test reads the folder instead.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

class PowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    test::trust_test_ca(env_, server_);
    server_.route(kArchivePath, [this](const test::Request&) {
      test::Response r;
      r.file = zip_;
      r.content_type = "application/zip";
      r.ranges = ranges_;
      r.etag = "\"" + version_ + "\"";
      return r;
    });
    server_.route("/downloads/release.json", [this](const test::Request&) {
      return test::text_response(200, manifest_, "application/json");
    });
    server_.serve("/downloads/release.json.sig", test::text_response(404, "Not Found"));
    server_.route("/downloads/version.txt", [this](const test::Request&) {
      return test::text_response(200, version_ + "\n");
    });
  }

  std::string base() const { return server_.url("/downloads"); }

  // Release `n`, with an unsigned manifest that describes it.
  void publish(int n) {
    version_ = std::to_string(n) + ".0";
    zip_ = archives_ / ("release-" + version_ + ".zip");
    test::write_game_zip(zip_, release(n));
    Result<GameRelease> game = describe_archive(zip_, version_);
    ASSERT_TRUE(game.ok()) << game.error();
    ReleaseManifest m;
    m.sequence = static_cast<std::uint64_t>(n);
    m.game = game.value();
    m.game.archive.name = "MurvekLite_linux.zip";
    m.expires = 4'000'000'000;
    m.key_id = "0123456789abcdef";
    m.launcher = {"0.1.2", {"MurvekLauncher_linux.AppImage", 1, std::string(64, '0')}};
    manifest_ = write_manifest(m);
  }

  std::optional<int> install(const fs::path& game, const fs::path& data,
                             const std::vector<std::string>& kill_at = {}) {
    std::vector<std::string> args = {MURVEK_INSTALL_CHILD, base(), game.string(), data.string()};
    args.insert(args.end(), kill_at.begin(), kill_at.end());
    return run_child(args);
  }

  nlohmann::ordered_json check(const test::RecordingApp& app) {
    host::CommandTable table = host::launcher_commands(base());
    host::Reply reply = host::find_command(table, "check_for_updates")->body(app.handle(), {});
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    return reply.value;
  }

  test::HttpsServer server_;
  test::ScopedEnv env_;
  test::TempDir archives_;
  fs::path zip_;
  std::string version_, manifest_;
  bool ranges_ = true;
};

TEST_F(PowerCut, EveryCutLeavesTheOldGameTheNewOneOrAMarkedFolder) {
  MURVEK_SKIP_WITHOUT_FUSE();
  enum class Kind { fresh, update, delta };
  enum class After { old_game, marked, new_game };
  struct Cut {
    const char* name;
    std::vector<std::string> kill_at;  // step and count for the child; none: the install ends
    After after;
  };
  const Cut cuts[] = {
      {"during staging", {"entry_staged", "4"}, After::old_game},
      {"with everything staged", {"before_marker", "0"}, After::old_game},
      {"after the first rename", {"file_moved", "1"}, After::marked},
      {"between renames", {"file_moved", "6"}, After::marked},
      {"after the last rename", {"moves_done", "0"}, After::marked},
      {"with the record saved, before the marker's removal", {"recorded", "0"}, After::marked},
      {"after the marker's removal", {"marker_cleared", "0"}, After::new_game},
      {"after the install", {}, After::new_game},
  };
  const std::pair<Kind, const char*> kinds[] = {
      {Kind::fresh, "fresh install"}, {Kind::update, "whole update"}, {Kind::delta, "delta"}};
  test::TestFs mounted({.power_cut = true});
  const Files one = release(1), two = release(2);

  int n = 0;
  for (const auto& [kind, kind_name] : kinds)
    for (const Cut& cut : cuts) {
      SCOPED_TRACE(std::string(kind_name) + ", cut " + cut.name);
      const fs::path game = mounted / ("game" + std::to_string(n));
      const fs::path data = mounted / ("data" + std::to_string(n++));
      test::RecordingApp app(data);
      fs::create_directories(game / "saves");
      write_file(game / kPlayerFile, "the player's save");
      Files old_game;
      if (kind != Kind::fresh) {
        ranges_ = true;
        publish(1);
        std::optional<int> first = install(game, data);
        ASSERT_TRUE(first && WIFEXITED(*first) && WEXITSTATUS(*first) == 0);
        ASSERT_TRUE(load_install_record(game));
        sync_tree(data);
      }
      sync_tree(game);
      old_game = game_files(game);

      publish(2);
      ranges_ = kind != Kind::update;
      std::optional<int> status = install(game, data, cut.kill_at);
      ASSERT_TRUE(status) << "the install did not end";
      if (!cut.kill_at.empty()) {
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
      }
      mounted.cut_power();

      Files after = game_files(game);
      EXPECT_EQ(after[kPlayerFile], "the player's save");
      Files with_two = two;
      with_two[kPlayerFile] = "the player's save";
      const After found = install_incomplete(game) ? After::marked
                          : after == old_game      ? After::old_game
                                                   : After::new_game;
      // A first install marks its folder before its first byte, so that a start after the cut
      // offers it again: there is no old game to keep.
      const After expected =
          kind == Kind::fresh && cut.after == After::old_game ? After::marked : cut.after;
      EXPECT_EQ(static_cast<int>(found), static_cast<int>(expected))
          << "0: the old game, 1: marked, 2: the new game";
      if (found == After::marked) {
        EXPECT_EQ(check(app)["update_available"], true);
        // The offered click is the normal install; it repairs the folder.
        ranges_ = true;
        std::optional<int> repaired = install(game, data);
        ASSERT_TRUE(repaired && WIFEXITED(*repaired) && WEXITSTATUS(*repaired) == 0);
        EXPECT_TRUE(game_files(game) == with_two) << "not repaired";
        EXPECT_FALSE(install_incomplete(game));
      } else if (after == with_two) {
        EXPECT_EQ(load_settings(app.handle()).installed_version, "2.0");
        EXPECT_EQ(check(app)["update_available"], false);
      } else {
        EXPECT_TRUE(after == old_game) << "neither the old game, the new one, nor marked";
        if (kind != Kind::fresh) {
          EXPECT_EQ(load_settings(app.handle()).installed_version, "1.0");
        }
      }
    }
}

// The order the cut table relies on, read from the file system's log, since a folder's names
// survive its cuts anyway: every file renamed into the game synced after its last write, every
// folder that gained or lost a name synced after the last rename, the marker removed after that.
TEST_F(PowerCut, TheCommitSyncsDataBeforeTheRenamesAndFoldersAfter) {
  MURVEK_SKIP_WITHOUT_FUSE();
  enum class Kind { fresh, update, delta };
  for (Kind kind : {Kind::fresh, Kind::update, Kind::delta}) {
    SCOPED_TRACE(kind == Kind::fresh    ? "fresh install"
                 : kind == Kind::update ? "whole update"
                                        : "delta");
    test::TestFs mounted({.log = true});
    const fs::path game = mounted / "game";
    test::RecordingApp app(mounted / "data");
    ranges_ = true;
    if (kind != Kind::fresh) {
      publish(1);
      ASSERT_TRUE(download_and_install(app.handle(), base(), game.string()).ok());
    }
    const std::size_t from = mounted.events().size();
    publish(2);
    ranges_ = kind != Kind::update;
    auto installed = download_and_install(app.handle(), base(), game.string());
    ASSERT_TRUE(installed.ok()) << installed.error();

    const std::vector<test::FsEvent> all = mounted.events();
    const std::vector<test::FsEvent> log(all.begin() + static_cast<std::ptrdiff_t>(from),
                                         all.end());
    auto under = [](const std::string& path, const std::string& folder) {
      return path == folder || path.starts_with(folder + "/");
    };
    std::size_t last_rename = 0, marker_gone = 0;
    std::set<std::string> changed_folders;
    for (std::size_t i = 0; i < log.size(); ++i) {
      const test::FsEvent& e = log[i];
      if (e.op == "unlink" && e.path == "/game/" + std::string(kIncompleteMarkerName))
        marker_gone = i;
      if (e.op != "rename" || !e.path.starts_with("/game/_download_staging")) continue;
      last_rename = i;
      changed_folders.insert(fs::path(e.target).parent_path().string());
      // Every file this rename puts in place (itself, or all below a folder moved whole).
      for (std::size_t w = 0; w < i; ++w) {
        if (log[w].op != "write" || !under(log[w].path, e.path)) continue;
        bool synced = false;
        for (std::size_t s = w + 1; s < i && !synced; ++s)
          synced = (log[s].op == "fsync" || log[s].op == "fdatasync") && log[s].path == log[w].path;
        EXPECT_TRUE(synced) << log[w].path << " renamed without a sync after its last write";
      }
    }
    ASSERT_GT(last_rename, 0u);
    for (const std::string& folder : changed_folders) {
      bool synced = false;
      for (std::size_t s = last_rename + 1; s < marker_gone && !synced; ++s)
        synced = log[s].op == "fsyncdir" && log[s].path == folder;
      EXPECT_TRUE(synced) << folder << " not synced between the renames and the marker's removal";
    }
    EXPECT_GT(marker_gone, last_rename);
  }
}

// The launcher file: the staged new one synced before the rename over the old, whatever the cut.
TEST(PowerCutSelfUpdate, TheLauncherFileIsTheOldOrTheNewOneWhole) {
  MURVEK_SKIP_WITHOUT_FUSE();
  test::ScopedEnv env;
  test::HttpsServer server;
  test::trust_test_ca(env, server);
  const std::string program = read_file(MURVEK_LAUNCHER_STAND_IN);
  const std::string old_launcher = program + noise(200'000, 5);
  const std::string new_launcher = program + noise(300'000, 6);
  test::Response res = test::text_response(200, new_launcher, "application/octet-stream");
  server.serve("/downloads/MurvekLauncher_linux.AppImage", res);
  test::TestFs mounted({.power_cut = true, .log = true});

  enum class Cut { after_download, after_rename };
  for (Cut cut : {Cut::after_download, Cut::after_rename}) {
    SCOPED_TRACE(cut == Cut::after_download ? "cut after the download" : "cut after the rename");
    const fs::path folder = mounted / (cut == Cut::after_download ? "one" : "two");
    fs::create_directories(folder);
    const fs::path launcher = folder / "Murvek Launcher";
    write_file(launcher, old_launcher);
    ::chmod(launcher.c_str(), 0755);
    sync_tree(folder);
    test::RecordingApp app;

    auto staged = download_launcher_update(app.handle(), server.url("/downloads"), {launcher});
    ASSERT_TRUE(staged.ok()) << staged.error();
    if (cut == Cut::after_rename) {
      ASSERT_TRUE(replace_launcher_file(staged.value(), launcher));
      // The rename itself is made durable by the folder's sync.
      const std::vector<test::FsEvent> log = mounted.events();
      auto renamed = std::find_if(log.begin(), log.end(), [](const test::FsEvent& e) {
        return e.op == "rename" && e.target == "/two/Murvek Launcher";
      });
      ASSERT_NE(renamed, log.end());
      EXPECT_TRUE(std::any_of(renamed, log.end(), [](const test::FsEvent& e) {
        return e.op == "fsyncdir" && e.path == "/two";
      }));
    }
    mounted.cut_power();
    const std::string now = read_file(launcher);
    EXPECT_TRUE(now == (cut == Cut::after_rename ? new_launcher : old_launcher))
        << "launcher file of " << now.size() << " bytes";
  }
}

}  // namespace
}  // namespace murvek
