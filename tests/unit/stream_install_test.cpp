// A fresh install that unpacks the archive while it arrives: only the unpacked game needs room,
// each entry is checked as it ends, and every archive or server it cannot stream from ends
// exactly as the whole download does.
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/release_manifest.hpp"
#include "install/download_install.hpp"
#include "install/install_commands.hpp"
#include "install/install_folder.hpp"
#include "install/install_record.hpp"
#include "install/test_hooks.hpp"
#include "publish/pack_game.hpp"
#include "support/https_server.hpp"
#include "support/quick_http.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"
#include "unit/game_files.hpp"
#include "unzip/archive_listing.hpp"

namespace murvek {
namespace {

namespace fs = std::filesystem;
using test::differences;
using test::Files;
using test::folder_files;
using test::noise;
using test::Response;

constexpr const char* kArchivePath = "/downloads/MurvekLite_linux.zip";

// Letters and blanks: deflate codes them with blocks of its own tables, so that block
// boundaries fall inside bytes.
std::string text(std::size_t size, std::uint32_t seed) {
  std::string s(size, ' ');
  for (char& c : s) {
    seed = seed * 1103515245u + 12345u;
    if ((seed >> 16) % 7 != 0) c = static_cast<char>('a' + (seed >> 24) % 23);
  }
  return s;
}

Files small_game() {
  Files f;
  f["version.txt"] = "1.0\n";
  f["MurvekLite.x86_64"] = "#!/bin/sh\necho game\n";
  f["data/pak0.bin"] = noise(600'000, 1);
  f["data/pak1.bin"] = noise(900'000, 2);
  f["data/levels.txt"] = std::string(200'000, 'l');
  return f;
}

void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Stored entries each followed by a data descriptor, as streaming zip writers make them;
// `descriptor_crc_xor` makes every descriptor disagree with the directory.
void write_zip_with_descriptors(const fs::path& zip_path, const Files& files,
                                std::uint32_t descriptor_crc_xor) {
  std::string out, dir;
  for (const auto& [name, content] : files) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(content.data()), content.size()));
    const std::uint64_t offset = out.size();
    put_le(out, 0x04034b50, 4);
    put_le(out, 20, 2);
    put_le(out, 0x0808, 2);  // sizes in the descriptor, UTF-8 name
    put_le(out, 0, 2);
    put_le(out, 0, 4);
    put_le(out, 0, 4);
    put_le(out, 0, 4);
    put_le(out, 0, 4);
    put_le(out, name.size(), 2);
    put_le(out, 0, 2);
    out += name;
    out += content;
    put_le(out, 0x08074b50, 4);
    put_le(out, crc ^ descriptor_crc_xor, 4);
    put_le(out, content.size(), 4);
    put_le(out, content.size(), 4);
    put_le(dir, 0x02014b50, 4);
    put_le(dir, 0x0314, 2);  // made on Unix
    put_le(dir, 20, 2);
    put_le(dir, 0x0808, 2);
    put_le(dir, 0, 2);
    put_le(dir, 0, 4);
    put_le(dir, crc, 4);
    put_le(dir, content.size(), 4);
    put_le(dir, content.size(), 4);
    put_le(dir, name.size(), 2);
    put_le(dir, 0, 2);
    put_le(dir, 0, 2);
    put_le(dir, 0, 2);
    put_le(dir, 0, 2);
    put_le(dir, (0100644u) << 16, 4);
    put_le(dir, offset, 4);
    dir += name;
  }
  const std::uint64_t dir_at = out.size();
  out += dir;
  put_le(out, 0x06054b50, 4);
  put_le(out, 0, 4);
  put_le(out, files.size(), 2);
  put_le(out, files.size(), 2);
  put_le(out, dir.size(), 4);
  put_le(out, dir_at, 4);
  put_le(out, 0, 2);
  test::write_file(zip_path, out);
}

class StreamInstall : public ::testing::Test {
 public:
  void SetUp() override {
    test::trust_test_ca(env_, server_);
    server_.route("/downloads/release.json.sig",
                  [](const test::Request&) { return test::text_response(404, "Not Found"); });
    server_.route(kArchivePath, [this](const test::Request& req) {
      std::lock_guard lock(mutex_);
      Response r;
      r.file = served_zip_;
      r.content_type = "application/zip";
      r.ranges = true;
      r.etag = "\"1\"";
      if (req.headers.contains("range")) {
        ++range_requests_;
        if (fault_) fault_(range_requests_ - 1, r);
      } else {
        ++whole_requests_;
      }
      return r;
    });
    server_.route("/downloads/release.json", [this](const test::Request&) {
      std::lock_guard lock(mutex_);
      if (manifest_.empty()) return test::text_response(404, "Not Found");
      return test::text_response(200, manifest_, "application/json");
    });
  }
  void TearDown() override { disable_streaming(false); }

  // Serves the zip at `zip`, described by the manifest of `described` (the same file unless
  // the test serves other bytes than the manifest was made from).
  void publish(const fs::path& zip, bool with_manifest = true,
               std::optional<fs::path> described = std::nullopt) {
    std::string manifest;
    if (with_manifest) {
      Result<GameRelease> game = describe_archive(described.value_or(zip), "1.0");
      ASSERT_TRUE(game.ok()) << game.error();
      ReleaseManifest m;
      m.sequence = 1;
      m.game = game.value();
      m.game.archive.name = "MurvekLite_linux.zip";
      m.expires = 4'000'000'000;
      m.key_id = "0123456789abcdef";
      m.launcher = {"0.1.2", {"MurvekLauncher_linux.AppImage", 1, std::string(64, '0')}};
      manifest = write_manifest(m);
    }
    std::lock_guard lock(mutex_);
    served_zip_ = zip;
    manifest_ = manifest;
    size_ = fs::file_size(zip);
    range_requests_ = whole_requests_ = 0;
  }

  Result<std::string> install() {
    return download_and_install(app_.handle(), server_.url("/downloads"), folder().string(),
                                test::quick_http());
  }
  fs::path folder() const { return game_ ? *game_ : root_ / "game"; }
  std::uint64_t served() const { return server_.bytes_served(kArchivePath); }

  // The page's view of the progress: the last event's downloaded and total.
  std::pair<std::uint64_t, std::uint64_t> last_progress() const {
    std::pair<std::uint64_t, std::uint64_t> last{0, 0};
    for (const auto& e : app_.events()) {
      if (e.name != "download-progress") continue;
      auto j = nlohmann::json::parse(e.payload_json);
      last = {j["downloaded"].get<std::uint64_t>(), j["total"].get<std::uint64_t>()};
    }
    return last;
  }

  test::TempDir root_;
  test::HttpsServer server_;
  test::ScopedEnv env_;
  test::TempDir data_;
  test::RecordingApp app_{data_.path()};
  std::mutex mutex_;
  fs::path served_zip_;
  std::string manifest_;
  std::uint64_t size_ = 0;
  int range_requests_ = 0;
  int whole_requests_ = 0;
  std::function<void(int, Response&)> fault_;
  std::optional<fs::path> game_;
};

// The archive's bytes travel once, no archive is left or needed on disk, and the page sees
// the progress it always saw, ending at the archive's size.
TEST_F(StreamInstall, FreshInstallUnpacksWhileDownloading) {
  const fs::path zip = root_ / "game.zip";
  test::write_game_zip(zip, small_game());
  publish(zip);
  auto result = install();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), "1.0");
  EXPECT_EQ(differences(folder_files(folder()), small_game()), std::vector<std::string>{});
  EXPECT_EQ(whole_requests_, 0);
  EXPECT_LE(served(), size_);
  EXPECT_FALSE(fs::exists(folder() / "_download_temp.zip"));
  EXPECT_FALSE(fs::exists(folder() / "_download_staging"));
  EXPECT_FALSE(fs::exists(folder() / kIncompleteMarkerName));
  EXPECT_TRUE(load_install_record(folder()));
  EXPECT_EQ(fs::status(folder() / "MurvekLite.x86_64").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  auto [downloaded, total] = last_progress();
  EXPECT_EQ(downloaded, total);
  EXPECT_EQ(total, served());
  int unpacking = 0;
  for (const auto& e : app_.events())
    if (e.name == "download-status" && e.payload_json == "\"Wird entpackt...\"") ++unpacking;
  EXPECT_EQ(unpacking, 1);
}

// A connection cut in the middle of an entry is taken up again where it broke off.
TEST_F(StreamInstall, CutConnectionResumesWithinTheEntry) {
  const fs::path zip = root_ / "game.zip";
  test::write_game_zip(zip, small_game());
  publish(zip);
  fault_ = [](int n, Response& r) {
    if (n == 1) r.cut_after = 700'000;  // the stream's first answer, inside pak1
  };
  auto result = install();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(differences(folder_files(folder()), small_game()), std::vector<std::string>{});
  EXPECT_EQ(whole_requests_, 0);
  EXPECT_LT(served(), size_ + 64 * 1024);
}

// Each connection held to 8 MB/s: the stream takes the archive in pieces over more
// connections while they bring more, never past eight, and unpacks it as before.
TEST_F(StreamInstall, ABigArchiveComesOverSeveralConnections) {
  Files game = small_game();
  game["data/pak2.bin"] = noise(64u << 20, 3);
  const fs::path zip = root_ / "big.zip";
  test::write_game_zip(zip, game);
  publish(zip);
  fault_ = [](int, Response& r) { r.rate_limit_bps = 8'000'000; };
  auto result = install();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(differences(folder_files(folder()), game), std::vector<std::string>{});
  EXPECT_EQ(whole_requests_, 0);
  EXPECT_GE(range_requests_, 4);
  EXPECT_GE(server_.peak_connections(), 3u);
  EXPECT_LE(server_.peak_connections(), 8u);
  EXPECT_LE(served(), size_);
}

std::optional<int> run_child(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return std::nullopt;
  return status;
}

// Where `content` begins inside the file at `path`.
std::uint64_t offset_of(const fs::path& path, const std::string& content) {
  const std::size_t at = test::read_file(path).find(content.substr(0, 64));
  EXPECT_NE(at, std::string::npos);
  return at;
}

// An install that stops halfway, however it stops, goes on at the next one from its first
// entry not yet complete, or inside it from its last checkpoint, and the folder is offered
// again meanwhile.
TEST_F(StreamInstall, InterruptedInstallGoesOnWhereItStopped) {
  const fs::path zip = root_ / "game.zip";
  const Files game = small_game();
  test::write_game_zip(zip, game);
  // In the archive's order: the program, levels.txt, pak0, pak1, version.txt.
  const std::uint64_t before_pak1 = 600'000 + 20'000;
  // With a large file after the program, stored, and packed by the publisher with Zstandard.
  Files large = game;
  large["data/big.bin"] = noise(12 << 20, 9);  // one checkpoint, at 8 MiB
  const fs::path stored = root_ / "stored.zip";
  test::write_game_zip(stored, large);
  const fs::path zstd = root_ / "release" / "MurvekLite_linux.zip";
  for (const auto& [name, content] : large) {
    fs::create_directories((root_ / "build" / name).parent_path());
    test::write_file(root_ / "build" / name, content);
  }
  Status packed =
      publish::pack_game({root_ / "build", "1.0", root_ / "release", publish::Method::zstd, 1});
  ASSERT_TRUE(packed.ok()) << packed.error();
  Files wordy = game;
  wordy["data/big.txt"] = text(20 << 20, 11);
  const fs::path deflated = root_ / "deflated.zip";
  test::write_game_zip(deflated, wordy);
  // Where the interrupted run's checkpoint lets the next one go on.
  auto checkpoint_offset = [&] {
    auto record = nlohmann::json::parse(
        test::read_file(folder() / "_download_staging" / "_download_staging"));
    return record.at("entry").at("offset").get<std::uint64_t>();
  };
  const std::uint64_t big_stored = offset_of(stored, large["data/big.bin"]);
  const std::uint64_t big_zstd = offset_of(zstd, large["data/big.bin"]);
  const std::string staged_big = "_download_staging/data/big.bin";
  struct Case {
    const char* what;
    fs::path zip;
    std::vector<std::string> kill_at;  // the child ends itself there (step, count), per pair
    std::function<void(int, Response&)> fault;
    std::uint64_t done_bytes;               // of the archive, not fetched again
    std::function<void()> spoil = nullptr;  // what a power cut took back before the next start
    std::uint64_t spread = 100'000;         // how much less the next run may fetch
    bool at_checkpoint = false;             // goes on at the recorded checkpoint, past `done_bytes`
  } cases[] = {
      {"connection lost for good inside pak1",
       zip,
       {},
       [](int n, Response& r) {
         if (n == 1) r.cut_after = 1'000'000;
         if (n > 1) r = test::text_response(503, "Service Unavailable");
       },
       before_pak1},
      {"launcher killed after three entries", zip, {"entry_staged", "3"}, nullptr, before_pak1},
      {"window closed after the first entry (the process ends)",
       zip,
       {"entry_staged", "1"},
       nullptr,
       0},
      {"power cut after three entries took back the second's bytes",
       zip,
       {"entry_staged", "3"},
       nullptr,
       0,
       [&] { fs::resize_file(folder() / "_download_staging" / "data" / "levels.txt", 0); }},
      // Stored bytes can go on after any piece, so the checkpoint lies up to one piece later.
      {"launcher killed inside a large stored entry",
       stored,
       {"entry_checkpoint", "1"},
       nullptr,
       big_stored + (8 << 20),
       nullptr,
       300'000},
      // The record after the entry is shorter than the one with its checkpoint.
      {"killed inside a large entry and once more after it",
       stored,
       {"entry_checkpoint", "1", "entry_staged", "3"},
       nullptr,
       offset_of(stored, large["data/pak0.bin"])},
      {"launcher killed inside a large Zstandard entry",
       zstd,
       {"entry_checkpoint", "1"},
       nullptr,
       big_zstd + (8 << 20)},
      // Deflate goes on after a block, with the bits left of its last byte and the window.
      {"launcher killed inside a large deflated entry",
       deflated,
       {"entry_checkpoint", "1"},
       nullptr,
       offset_of(deflated, "data/big.txt") + (2 << 20),
       nullptr,
       0,
       true},
      {"power cut changed a byte before the checkpoint: the entry starts afresh",
       zstd,
       {"entry_checkpoint", "1"},
       nullptr,
       big_zstd,
       [&] {
         std::string bytes = test::read_file(folder() / staged_big);
         bytes[1 << 20] ^= 0x20;
         test::write_file(folder() / staged_big, bytes);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder());
    fs::remove(data_.path() / "settings.json");
    publish(c.zip);
    const std::uint64_t size = size_;
    fault_ = c.fault;
    const std::uint64_t first_start = served();
    if (c.kill_at.empty()) {
      auto first = install();
      ASSERT_FALSE(first.ok());
      EXPECT_EQ(first.error(), "Download-Fehler: Die Verbindung ist abgebrochen");
    } else {
      for (std::size_t i = 0; i + 1 < c.kill_at.size(); i += 2) {
        std::optional<int> status =
            run_child({MURVEK_INSTALL_CHILD, server_.url("/downloads"), folder().string(),
                       data_.path().string(), c.kill_at[i], c.kill_at[i + 1]});
        ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
      }
    }
    fault_ = nullptr;
    if (c.kill_at.empty()) {
      EXPECT_LT(served() - first_start, size);
    }
    std::uint64_t done_bytes = c.done_bytes;
    if (c.at_checkpoint) {
      done_bytes = checkpoint_offset();
      EXPECT_GT(done_bytes, c.done_bytes);
    }
    if (c.spoil) c.spoil();
    // The next start shows the folder with the update button, into the same folder.
    InstallStatus shown = check_game_installed(app_.handle());
    EXPECT_TRUE(shown.installed);
    EXPECT_EQ(shown.path, folder().string());
    EXPECT_TRUE(install_incomplete(folder()));

    const std::uint64_t second_start = served();
    auto second = install();
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(differences(folder_files(folder()), c.zip == zip        ? game
                                                  : c.zip == deflated ? wordy
                                                                      : large),
              std::vector<std::string>{});
    EXPECT_FALSE(install_incomplete(folder()));
    EXPECT_FALSE(fs::exists(folder() / "_download_staging"));
    EXPECT_EQ(whole_requests_, 0);
    // What is missing, and the archive's end once more.
    EXPECT_LE(served() - second_start, size - done_bytes + 256 * 1024);
    EXPECT_GE(served() - second_start, size - done_bytes - c.spread);
  }
}

// Each row cannot be streamed; it must end exactly as the whole download ends it: the same
// result or message, the same folder, no staging left behind.
TEST_F(StreamInstall, WhatCannotBeStreamedEndsAsTheWholeDownload) {
  const fs::path plain = root_ / "plain.zip";
  test::write_game_zip(plain, small_game());
  const fs::path disagreeing = root_ / "descriptors.zip";
  write_zip_with_descriptors(disagreeing, small_game(), 0xffffffffu);
  const fs::path agreeing = root_ / "descriptors-ok.zip";
  write_zip_with_descriptors(agreeing, small_game(), 0);
  // One byte of pak1 changed after the manifest and directory were made from the true bytes.
  const fs::path corrupt = root_ / "corrupt.zip";
  fs::copy_file(plain, corrupt);
  {
    std::string bytes = test::read_file(corrupt);
    std::size_t at = bytes.find(small_game()["data/pak1.bin"].substr(0, 64));
    ASSERT_NE(at, std::string::npos);
    bytes[at + 1000] ^= 0x55;
    test::write_file(corrupt, bytes);
  }
  struct Case {
    const char* what;
    fs::path zip;
    bool manifest;
    std::function<void(int, Response&)> fault;
    bool streams;  // the one row that must not fall back
  } cases[] = {
      {"no manifest, so no size to ask ranges of", plain, false, nullptr, false},
      {"200 to a range request", plain, true, [](int, Response& r) { r.ranges = false; }, false},
      {"200 to the stream's range only", plain, true,
       [](int n, Response& r) {
         if (n > 0) r.ranges = false;
       },
       false},
      {"data descriptors the directory disagrees with", disagreeing, true, nullptr, false},
      {"data descriptors that agree", agreeing, true, nullptr, true},
      {"an entry whose bytes fail the check", corrupt, true, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<std::string> today;  // the whole download's message, or none for success
    Files today_folder;
    for (bool stream : {false, true}) {
      fs::remove_all(folder());
      disable_streaming(!stream);
      publish(c.zip, c.manifest, c.zip == corrupt ? std::optional(plain) : std::nullopt);
      fault_ = c.fault;
      const std::uint64_t before = served();
      auto result = install();
      fault_ = nullptr;
      EXPECT_FALSE(fs::exists(folder() / "_download_staging"));
      if (!stream) {
        if (!result.ok()) today = result.error();
        if (fs::exists(folder())) today_folder = folder_files(folder());
        continue;
      }
      EXPECT_EQ(result.ok() ? std::nullopt : std::optional(result.error()), today);
      if (fs::exists(folder())) {
        // A first install that failed stays marked, so that the next start offers it again.
        Files now = folder_files(folder());
        EXPECT_EQ(now.erase(kIncompleteMarkerName), result.ok() ? 0u : 1u);
        EXPECT_EQ(differences(now, today_folder), std::vector<std::string>{});
      }
      if (c.streams) {
        EXPECT_EQ(whole_requests_, 0);
      } else {
        EXPECT_EQ(whole_requests_, 1);
        EXPECT_GE(served() - before, size_);
      }
    }
    EXPECT_TRUE(today || c.zip != corrupt) << "the corrupt archive must fail";
  }
}

// A game that fits only without its archive beside it: the whole download runs out of room,
// the streamed one succeeds with every byte.
TEST_F(StreamInstall, FitsWhereTheArchiveBesideTheGameWouldNot) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  Files game;
  game["version.txt"] = "1.0\n";
  for (int i = 0; i < 6; ++i) game["data/pak" + std::to_string(i) + ".bin"] = noise(16 << 20, i);
  const fs::path zip = root_ / "big.zip";
  test::write_game_zip(zip, game);
  publish(zip);
  const fs::path mount = root_ / "small";
  fs::create_directories(mount);
  // The game (96 MiB) and 64 MiB more.
  if (::mount("murvek-test", mount.c_str(), "tmpfs", 0, "size=160m") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mount};
  game_ = mount / "game";

  disable_streaming(true);
  auto whole = install();
  EXPECT_FALSE(whole.ok()) << "the whole download should not fit";
  fs::remove_all(folder());

  disable_streaming(false);
  auto result = install();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(differences(folder_files(folder()), game), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(folder() / "_download_temp.zip"));
}

}  // namespace
}  // namespace murvek
