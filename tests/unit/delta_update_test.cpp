// Updates that fetch only the changed entries' bytes of the archive, and every way back to the
// whole download; each case must end in exactly the release's folder.
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/byte_range.hpp"
#include "common/release_manifest.hpp"
#include "install/delta_update.hpp"
#include "install/download_install.hpp"
#include "install/install_folder.hpp"
#include "install/install_plan.hpp"
#include "install/install_record.hpp"
#include "install/settings.hpp"
#include "support/https_server.hpp"
#include "support/quick_http.hpp"
#include "support/recording_app.hpp"
#include "support/release_signer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_fs.hpp"
#include "unit/game_files.hpp"
#include "unzip/archive_listing.hpp"
#include "unzip/central_directory.hpp"

namespace murvek {
namespace {

namespace fs = std::filesystem;
using test::differences;
using test::Files;
using test::folder_files;
using test::Modes;
using test::noise;
using test::Response;
using test::Spelling;

constexpr const char* kArchivePath = "/downloads/MurvekLite_linux.zip";
constexpr const char* kManifestPath = "/downloads/release.json";

Files release_one() {
  Files f;
  f["version.txt"] = "1.0\n";
  f["MurvekLite.x86_64"] = "#!/bin/sh\necho game 1\n";
  f["data/pak0.bin"] = noise(300'000, 1);
  f["data/pak1.bin"] = noise(300'000, 2);
  f["data/pak2.bin"] = noise(300'000, 3);
  f["data/levels.txt"] = std::string(100'000, 'l');
  f["old/removed.txt"] = "dropped in the next release\n";
  return f;
}

// pak1 changed, a file added, one dropped, the rest as before.
Files release_two() {
  Files f = release_one();
  f["version.txt"] = "2.0\n";
  f["data/pak1.bin"] = noise(300'000, 20);
  f["data/new.bin"] = noise(50'000, 21);
  f.erase("old/removed.txt");
  return f;
}

void put(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  test::write_file(path, content);
}

#define EXPECT_FOLDER(folder, expected) \
  EXPECT_EQ(differences(folder_files(folder), expected), std::vector<std::string>{})

class DeltaUpdate : public ::testing::Test {
 public:
  void SetUp() override {
    test::trust_test_ca(env_, server_);
    server_.route("/downloads/release.json.sig", [this](const test::Request&) {
      std::lock_guard lock(mutex_);
      if (signature_.empty()) return test::text_response(404, "Not Found");
      return test::text_response(200, signature_);
    });
    server_.route(kArchivePath, [this](const test::Request& req) { return answer(req); });
    server_.route(kManifestPath, [this](const test::Request&) {
      std::lock_guard lock(mutex_);
      if (manifest_.empty()) return test::text_response(404, "Not Found");
      return test::text_response(200, manifest_, "application/json");
    });
  }

  // Publishes `files` as the server's release.
  void publish(const Files& files, const std::string& version, bool with_manifest = true) {
    const fs::path zip = root_ / ("release-" + version + ".zip");
    test::write_game_zip(zip, files, modes_, spelling_);
    Result<GameRelease> game = describe_archive(zip, version);
    ASSERT_TRUE(game.ok()) << game.error();
    ReleaseManifest m;
    m.sequence = ++sequence_;
    m.game = game.value();
    m.game.archive.name = "MurvekLite_linux.zip";
    m.expires = 4'000'000'000;
    m.key_id = signer_ ? signer_->key().id : "0123456789abcdef";
    m.launcher = {"0.1.2", {"MurvekLauncher_linux.AppImage", 1, std::string(64, '0')}};
    std::lock_guard lock(mutex_);
    zip_path_ = zip;
    etag_ = "\"" + version + "\"";
    manifest_ = with_manifest ? write_manifest(m) : "";
    signature_ = signer_ && with_manifest ? signer_->sign(manifest_) : "";
    size_ = m.game.archive.size;
    range_requests_ = 0;
  }

  // The archive, single ranges answered; `fault` may change each range answer (by its number
  // from 0) and sees the plain answer first.
  Response answer(const test::Request& req) {
    std::lock_guard lock(mutex_);
    Response r;
    r.file = zip_path_;
    r.content_type = "application/zip";
    r.ranges = true;
    r.etag = etag_;
    if (req.headers.contains("range") && fault_) fault_(range_requests_++, r);
    return r;
  }

  // With `signer_`, as a build with its key: nothing unsigned is taken.
  Result<std::string> update() {
    ReleaseTrust trust;
    if (signer_) trust = {true, {signer_->key()}, data_.path(), {}};
    return download_and_install(app_.handle(), server_.url("/downloads"), folder().string(),
                                test::quick_http(), trust);
  }

  // Installs release one with the whole download, then publishes release two.
  void install_one_then_publish_two() {
    publish(release_one(), "1.0");
    auto first = update();
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(differences(folder_files(folder()), release_one()).empty());
    ASSERT_TRUE(load_install_record(folder()));
    publish(release_two(), "2.0");
    served_before_ = server_.bytes_served(kArchivePath);
  }

  std::uint64_t served() const { return server_.bytes_served(kArchivePath) - served_before_; }
  fs::path folder() const { return game_ ? *game_ : root_ / "game"; }

  test::TempDir root_;
  test::HttpsServer server_;
  test::ScopedEnv env_;
  test::TempDir data_;
  test::RecordingApp app_{data_.path()};
  std::mutex mutex_;
  fs::path zip_path_;
  std::string etag_;
  std::string manifest_;
  std::uint64_t size_ = 0;
  int range_requests_ = 0;
  std::function<void(int, Response&)> fault_;
  std::uint64_t served_before_ = 0;
  Modes modes_;
  Spelling spelling_;
  std::optional<fs::path> game_;  // the game folder elsewhere than in root_
  std::optional<test::ReleaseSigner> signer_;
  std::string signature_;
  std::uint64_t sequence_ = 0;
};

// The plain case: only the changed and added entries (and the archive's end) travel; the dropped
// file goes, what the player put there stays, modes are the archive's, progress runs against
// the planned bytes.
TEST_F(DeltaUpdate, FetchesOnlyWhatChanged) {
  install_one_then_publish_two();
  put(folder() / "saves" / "slot1.sav", "the player's own");
  auto result = update();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), "2.0");

  Files expected = release_two();
  expected["saves/slot1.sav"] = "the player's own";
  EXPECT_FOLDER(folder(), expected);
  EXPECT_FALSE(fs::exists(folder() / "_download_temp.zip"));
  EXPECT_FALSE(fs::exists(folder() / kIncompleteMarkerName));
  EXPECT_EQ(fs::status(folder() / "MurvekLite.x86_64").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_FALSE(fs::exists(folder() / "old"));  // left empty by the drop
  // pak1 and new.bin are 350 kB of a 1.4 MB archive; the end brings at most 256 KiB more.
  EXPECT_LT(served(), 350'000u + 2 * 4096 + 256 * 1024);
  EXPECT_GT(served(), 350'000u);

  std::uint64_t last = 0, total = 0;
  int statuses = 0, completes = 0;
  for (const auto& e : app_.events()) {
    if (e.name == "download-status") ++statuses;
    if (e.name == "download-complete") ++completes;
    if (e.name != "download-progress") continue;
    auto j = nlohmann::json::parse(e.payload_json);
    last = j["downloaded"].get<std::uint64_t>();
    total = j["total"].get<std::uint64_t>();
  }
  EXPECT_EQ(statuses, 2);  // one per update
  EXPECT_EQ(completes, 2);
  EXPECT_EQ(last, total);
  EXPECT_EQ(total, served());

  // Nothing changed since: the next update fetches no entry, only the end that shows the
  // unsigned manifest is this archive's.
  served_before_ = server_.bytes_served(kArchivePath);
  ASSERT_TRUE(update().ok());
  EXPECT_LE(served(), 256u * 1024);
  EXPECT_FOLDER(folder(), expected);
}

// Whatever the server does wrong with ranges, the update ends in release two by the whole
// download.
TEST_F(DeltaUpdate, ServerFaultsFallBackToTheWholeDownload) {
  struct Case {
    const char* what;
    std::function<void(int, Response&)> fault;
    bool whole;  // the whole archive had to be fetched
  } cases[] = {
      {"200 to a range request", [](int, Response& r) { r.ranges = false; }, true},
      {"416", [](int, Response& r) { r = test::text_response(416, ""); }, true},
      {"ETag changes after the first answer",
       [](int n, Response& r) {
         if (n > 0) r.etag = "\"changed\"";
       },
       true},
      {"every range cut short",
       [](int n, Response& r) {
         if (n > 0) r.cut_after = 1000;
       },
       true},
      {"wrong Content-Range",
       [](int n, Response& r) {
         if (n > 0) r.content_range = "bytes 0-9/10";
       },
       true},
      {"one range cut once, then resumed",
       [](int n, Response& r) {
         if (n == 1) r.cut_after = 1000;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    install_one_then_publish_two();
    {
      std::lock_guard lock(mutex_);
      fault_ = c.fault;
    }
    auto result = update();
    {
      std::lock_guard lock(mutex_);
      fault_ = nullptr;
    }
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_FOLDER(folder(), release_two());
    if (c.whole)
      EXPECT_GE(served(), size_);
    else
      EXPECT_LT(served(), size_);
    fs::remove_all(folder());
  }
}

// The player's hand in the folder: an edited release file is put right, an edited file the
// release dropped and a file of their own are kept.
TEST_F(DeltaUpdate, PlayerChangesAreRespected) {
  install_one_then_publish_two();
  put(folder() / "data/levels.txt", "edited by the player");
  put(folder() / "old/removed.txt", "the player wrote here");
  put(folder() / "mods/mine.txt", "a mod");
  ASSERT_TRUE(update().ok());
  Files expected = release_two();
  expected["old/removed.txt"] = "the player wrote here";
  expected["mods/mine.txt"] = "a mod";
  EXPECT_FOLDER(folder(), expected);
  // levels.txt travels again, the untouched packs do not.
  EXPECT_LT(served(), 450'000u + 256 * 1024);
}

// A folder left half-updated (marker there, some new files in place, the old record) and a
// folder with a missing and a damaged file are both repaired, fetching only what is wrong.
TEST_F(DeltaUpdate, RepairsInterruptedAndDamagedFolders) {
  install_one_then_publish_two();
  // As a kill between two moves leaves it.
  put(folder() / kIncompleteMarkerName, "2.0");
  put(folder() / "data/pak1.bin", release_two()["data/pak1.bin"]);
  ASSERT_TRUE(update().ok());
  EXPECT_FOLDER(folder(), release_two());
  EXPECT_LT(served(), 60'000u + 256 * 1024);  // new.bin and the end

  served_before_ = server_.bytes_served(kArchivePath);
  fs::remove(folder() / "data/pak0.bin");
  std::string damaged = release_two()["data/pak2.bin"];
  damaged[1000] ^= 1;
  put(folder() / "data/pak2.bin", damaged);
  ASSERT_TRUE(update().ok());
  EXPECT_FOLDER(folder(), release_two());
  EXPECT_LT(served(), 600'000u + 256 * 1024);
}

// No manifest, no record, or too much changed: the whole archive, and still the same folder.
TEST_F(DeltaUpdate, TheWholeDownloadWhereThePlanCannotHelp) {
  struct Case {
    const char* what;
    std::function<void(DeltaUpdate&)> before;
    Files release;
    // Only a manifest and a record say what the last release had and this one dropped.
    bool keeps_dropped;
  } cases[] = {
      {"no manifest", [](DeltaUpdate& t) { t.publish(release_two(), "2.0", false); }, release_two(),
       true},
      {"no record", [](DeltaUpdate& t) { fs::remove(t.folder() / kInstallRecordName); },
       release_two(), true},
      {"most of the archive changed",
       [](DeltaUpdate& t) {
         Files f = release_two();
         f["data/pak0.bin"] = noise(300'000, 30);
         f["data/pak2.bin"] = noise(300'000, 31);
         t.publish(f, "3.0");
       },
       [] {
         Files f = release_two();
         f["data/pak0.bin"] = noise(300'000, 30);
         f["data/pak2.bin"] = noise(300'000, 31);
         return f;
       }(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    install_one_then_publish_two();
    c.before(*this);
    auto result = update();
    ASSERT_TRUE(result.ok()) << result.error();
    Files expected = c.release;
    if (c.keeps_dropped) expected["old/removed.txt"] = release_one()["old/removed.txt"];
    EXPECT_FOLDER(folder(), expected);
    EXPECT_GE(served(), size_);
    fs::remove_all(folder());
  }
}

// A record that cannot be saved after the files are in place costs no whole download: the
// folder is current, and stays so, as after a whole download whose record failed.
TEST_F(DeltaUpdate, AnUnsavedRecordKeepsTheUpdate) {
  install_one_then_publish_two();
  // Once the plan is made, a folder that is not empty takes the record's name: no file can
  // replace it.
  const fs::path record = folder() / kInstallRecordName;
  fault_ = [record](int, Response&) {
    if (fs::is_directory(record)) return;
    fs::remove(record);
    fs::create_directories(record / "in-the-way");
  };
  auto result = update();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), "2.0");
  EXPECT_FOLDER(folder(), release_two());
  EXPECT_LT(served(), size_);
  EXPECT_FALSE(fs::exists(folder() / "_download_temp.zip"));
  EXPECT_FALSE(fs::exists(folder() / kIncompleteMarkerName));
  EXPECT_TRUE(fs::is_directory(record));
}

// A manifest whose SHA-256 no decoded entry can match is tried twice, then the whole archive.
TEST_F(DeltaUpdate, AHashThatFailsTwiceFallsBack) {
  install_one_then_publish_two();
  {
    std::lock_guard lock(mutex_);
    auto j = nlohmann::json::parse(manifest_);
    for (auto& e : j["game"]["entries"])
      if (e["path"] == "data/pak1.bin") e["sha256"] = std::string(64, '0');
    manifest_ = j.dump();
  }
  ASSERT_TRUE(update().ok());
  EXPECT_FOLDER(folder(), release_two());
  EXPECT_GE(served(), size_);
}

unsigned mode_of(const fs::path& path) {
  return static_cast<unsigned>(fs::symlink_status(path).permissions() & fs::perms::mask);
}

// Rewrites the permission bits the archive's central directory records for `name`; the entry's
// data, sizes and CRC-32 (and so every hash the manifest lists for it) stay as they were.
void set_directory_mode(const fs::path& zip, const std::string& name, std::uint32_t mode) {
  std::string bytes = test::read_file(zip);
  const std::string signature("PK\x01\x02", 4);
  auto le16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
  };
  int found = 0;
  for (std::size_t at = bytes.find(signature); at != std::string::npos;
       at = bytes.find(signature, at + 4)) {
    if (bytes.compare(at + 46, le16(at + 28), name) != 0) continue;
    const std::uint32_t attributes = (0100000 | mode) << 16;
    for (int k = 0; k < 4; ++k) bytes[at + 38 + k] = static_cast<char>(attributes >> (8 * k));
    ++found;
  }
  ASSERT_EQ(found, 1);
  test::write_file(zip, bytes);
}

// The range requests answered with the whole archive: the update falls back to it.
void whole_only(int, Response& r) { r.ranges = false; }

// A server that changes only the unsigned directory's mode bytes gets nothing through: the
// program keeps the bits the (signed) manifest lists.
TEST_F(DeltaUpdate, PermissionBitsAreTheManifestsNeverTheDirectorys) {
  for (bool keyed : {true, false})
    for (std::uint32_t directory_mode : {0644u, 0777u, 0200u}) {
      SCOPED_TRACE(std::to_string(directory_mode) + (keyed ? " keyed" : " without keys"));
      if (keyed)
        signer_.emplace();
      else
        signer_.reset();
      publish(release_one(), "1.0");
      ASSERT_TRUE(update().ok());
      Files two = release_two();
      two["MurvekLite.x86_64"] = "#!/bin/sh\necho game 2\n";
      publish(two, "2.0");
      served_before_ = server_.bytes_served(kArchivePath);
      set_directory_mode(zip_path_, "MurvekLite.x86_64", directory_mode);
      auto result = update();
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_FOLDER(folder(), two);
      EXPECT_LT(served(), size_);  // by the update in place
      EXPECT_EQ(mode_of(folder() / "MurvekLite.x86_64"), 0755u);
      fs::remove_all(folder());
    }
}

// However the archives spell their names, an update removes only what the new release no
// longer holds: every file of release two is there with its bytes, the player's save stays.
TEST_F(DeltaUpdate, OneSpellingOfANameNeverDeletesTheGame) {
  const Spelling dotted = [](const std::string& name) {
    return name.find('/') != std::string::npos || name.ends_with(".x86_64") ? "./" + name : name;
  };
  struct Case {
    const char* what;
    Spelling one, two;
    bool whole;
    bool old_record = false;  // the record written with the spelling of an older launcher
  } cases[] = {
      {"release one spelled ./", dotted, nullptr, false},
      {"release two spelled ./", nullptr, dotted, false},
      {"both spelled ./", dotted, dotted, false},
      {"release one spelled ./, whole download", dotted, nullptr, true},
      {"release two spelled ./, whole download", nullptr, dotted, true},
      {"a record spelled ./", nullptr, nullptr, false, true},
      {"a record spelled ./, whole download", nullptr, nullptr, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    spelling_ = c.one;
    publish(release_one(), "1.0");
    ASSERT_TRUE(update().ok());
    if (c.old_record) {
      const fs::path record = folder() / kInstallRecordName;
      auto j = nlohmann::json::parse(test::read_file(record));
      for (auto& f : j["files"]) f["path"] = "./" + f["path"].get<std::string>();
      test::write_file(record, j.dump());
    }
    put(folder() / "saves" / "slot1.sav", "the player's own");
    spelling_ = c.two;
    publish(release_two(), "2.0");
    if (c.whole) fault_ = whole_only;
    auto result = update();
    fault_ = nullptr;
    ASSERT_TRUE(result.ok()) << result.error();
    Files expected = release_two();
    expected["saves/slot1.sav"] = "the player's own";
    EXPECT_FOLDER(folder(), expected);
    EXPECT_FALSE(fs::exists(folder() / "old"));
    fs::remove_all(folder());
  }
  spelling_ = nullptr;
}

// Bits that differ while the bytes do not are put right without fetching the file.
TEST_F(DeltaUpdate, ModeOnlyChangesAreApplied) {
  struct Case {
    const char* what;
    Modes two;
    std::function<void(DeltaUpdate&)> before;
    const char* file;
    unsigned mode;
  } cases[] = {
      {"the release makes a file executable",
       {{"data/levels.txt", 0755}},
       nullptr,
       "data/levels.txt",
       0755},
      {"the folder lost the program's exec bit",
       {},
       [](DeltaUpdate& t) { fs::permissions(t.folder() / "MurvekLite.x86_64", fs::perms(0644)); },
       "MurvekLite.x86_64",
       0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    modes_ = {};
    install_one_then_publish_two();
    modes_ = c.two;
    publish(release_two(), "2.0");
    if (c.before) c.before(*this);
    ASSERT_TRUE(update().ok());
    EXPECT_FOLDER(folder(), release_two());
    EXPECT_EQ(mode_of(folder() / c.file), c.mode);
    // Only pak1 and new.bin travel, not the file whose bits changed.
    EXPECT_LT(served(), 350'000u + 2 * 4096 + 256 * 1024);
    fs::remove_all(folder());
  }
  modes_ = {};
}

// A release that turns a file into a folder or back is applied; a folder the commit cannot
// enter, or one holding the player's own file where the release puts a file, is refused before
// anything changes, naming the folder: the old game stays as it was, unmarked and recorded.
TEST_F(DeltaUpdate, FilesAndFoldersTradePlacesOrTheOldGameStays) {
  Files maps_file = release_one(), maps_folder = release_two();
  maps_file["maps"] = "all maps in one file";
  maps_folder["maps/a.map"] = "one map";
  Files levels_folder = release_one(), levels_file = release_two();
  levels_folder["levels/one.lvl"] = "one";
  levels_folder["levels/two.lvl"] = "two";
  levels_file["levels"] = "all levels in one file";
  auto data_elsewhere = [](DeltaUpdate& t) {
    fs::rename(t.folder() / "data", t.root_ / "elsewhere");
    fs::create_directory_symlink(t.root_ / "elsewhere", t.folder() / "data");
  };
  auto players_level = [](DeltaUpdate& t) { put(t.folder() / "levels/mine.lvl", "the player's"); };
  struct Case {
    const char* what;
    Files one, two;
    std::function<void(DeltaUpdate&)> before;
    const char* refused;  // the folder the message names, or null when the update applies
  } cases[] = {
      {"a file becomes a folder", maps_file, maps_folder, nullptr, nullptr},
      {"a folder becomes a file", levels_folder, levels_file, nullptr, nullptr},
      {"the player's file where a folder becomes a file", levels_folder, levels_file, players_level,
       "levels"},
      {"data moved elsewhere behind a link", release_one(), release_two(), data_elsewhere, "data"},
  };
  for (bool whole : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (whole ? ", whole download" : ""));
      publish(c.one, "1.0");
      ASSERT_TRUE(update().ok());
      if (c.before) c.before(*this);
      const Files before = folder_files(folder());
      publish(c.two, "2.0");
      if (whole) fault_ = whole_only;
      auto result = update();
      fault_ = nullptr;
      if (c.refused) {
        ASSERT_FALSE(result.ok());
        EXPECT_NE(result.error().find(std::string(": ") + c.refused + ": "), std::string::npos)
            << result.error();
        Files after = folder_files(folder());
        after.erase(kDownloadTempName);  // a refused unpack keeps its download
        EXPECT_EQ(differences(after, before), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(folder() / kIncompleteMarkerName));
        EXPECT_EQ(load_settings(app_.handle()).installed_version, "1.0");
      } else {
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_FOLDER(folder(), c.two);
      }
      fs::remove_all(folder());
      fs::remove_all(root_ / "elsewhere");
    }
  }
}

// Without keys, a release.json left from another release is not used at all: nothing the
// archive holds is deleted as dropped.
TEST_F(DeltaUpdate, AStaleUnsignedManifestIsNotUsed) {
  install_one_then_publish_two();
  Files between = release_one();
  between.erase("data/pak2.bin");
  publish(between, "1.5");
  const std::string stale = manifest_;
  publish(release_two(), "2.0");
  manifest_ = stale;
  auto result = update();
  ASSERT_TRUE(result.ok()) << result.error();
  Files expected = release_two();
  expected["old/removed.txt"] = release_one()["old/removed.txt"];  // no usable list of drops
  EXPECT_FOLDER(folder(), expected);
}

// A folder a release no longer holds goes once its drops leave it empty, and stays while the
// player keeps something there.
TEST_F(DeltaUpdate, FoldersLeftEmptyByDropsGo) {
  for (bool whole : {false, true}) {
    for (bool players_file : {false, true}) {
      SCOPED_TRACE(std::string(whole ? "whole download" : "in place") +
                   (players_file ? ", the player's file there" : ""));
      install_one_then_publish_two();
      if (players_file) put(folder() / "old/notes.txt", "the player's");
      if (whole) fault_ = whole_only;
      auto result = update();
      fault_ = nullptr;
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(fs::exists(folder() / "old"), players_file);
      EXPECT_FALSE(fs::exists(folder() / "old/removed.txt"));
      fs::remove_all(folder());
    }
  }
}

// A file system that refuses rename flags, as FUSE ones do, takes a first install, an update in
// place and a whole download that each bring new folders.
TEST_F(DeltaUpdate, InstallsOntoAFileSystemThatRefusesRenameFlags) {
  MURVEK_SKIP_WITHOUT_FUSE();
  test::TestFs mounted({.refuse_rename_flags = true});
  game_ = mounted / "game";
  install_one_then_publish_two();
  auto result = update();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_FOLDER(folder(), release_two());
  EXPECT_LT(served(), size_);

  Files three = release_two();
  three["version.txt"] = "3.0\n";
  three["extra/more.bin"] = noise(10'000, 40);
  publish(three, "3.0");
  fault_ = whole_only;
  result = update();
  fault_ = nullptr;
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_FOLDER(folder(), three);
  EXPECT_FALSE(fs::exists(folder() / kIncompleteMarkerName));
  game_.reset();
}

TEST(DeltaPlan, EntryExtentsReachTheNextHeaderOrTheDirectory) {
  // Offsets out of order, as a directory may list them.
  const std::vector<std::uint64_t> offsets = {500, 0, 200};
  EXPECT_EQ(entry_extents(offsets, 900, {0, 200, 500}),
            (std::vector<ByteRange>{{0, 200}, {200, 500}, {500, 900}}));
  EXPECT_EQ(merge_ranges({{500, 900}, {0, 200}, {200, 500}, {950, 960}}),
            (std::vector<ByteRange>{{0, 900}, {950, 960}}));
}

}  // namespace
}  // namespace murvek

namespace murvek {
namespace {

// What the publisher's check confirms: each listed entry decodes to its SHA-256 from its range.
TEST(EntryRanges, EveryEntryDecodesFromItsRangeAlone) {
  test::TempDir dir;
  const fs::path zip = dir / "MurvekLite_linux.zip";
  test::write_game_zip(zip, release_two());
  Result<GameRelease> game = describe_archive(zip, "2.0");
  ASSERT_TRUE(game.ok()) << game.error();
  EXPECT_EQ(check_entry_ranges(zip, game.value()), std::vector<std::string>{});

  GameRelease wrong_offset = game.value(), wrong_sha = game.value();
  wrong_offset.entries[1].local_header_offset += 1;
  wrong_sha.entries[2].sha256 = std::string(64, 'a');
  EXPECT_EQ(check_entry_ranges(zip, wrong_offset).size(), 1u);
  ASSERT_EQ(check_entry_ranges(zip, wrong_sha).size(), 1u);
  EXPECT_NE(check_entry_ranges(zip, wrong_sha)[0].find("SHA-256"), std::string::npos);
}

}  // namespace
}  // namespace murvek
