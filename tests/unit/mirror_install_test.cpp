// An install from a signed release with a mirror: a mirror's bad bytes never reach the game
// folder, and the primary alone still completes the install, whether the archive is downloaded
// whole or unpacked as it arrives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "common/release_manifest.hpp"
#include "common/sha256.hpp"
#include "install/download_install.hpp"
#include "install/settings.hpp"
#include "support/https_server.hpp"
#include "support/recording_app.hpp"
#include "support/release_signer.hpp"
#include "support/temp_dir.hpp"
#include "unit/zip_fixtures.hpp"
#include "unzip/archive_listing.hpp"

namespace murvek {
namespace {

namespace fs = std::filesystem;
using test::Response;

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string noise(std::size_t size, std::uint32_t x) {
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  return data;
}
std::string big_data() { return noise(40u << 20, 99); }
// Long enough to go on in pieces after its first 16 MiB, the second piece long enough to hold
// one of the mirror's forged bytes, and small enough beside data.bin to be fetched alone by an
// update.
std::string patch_data() { return noise(34u << 20, 7); }

// Stored noise, so the archive is big enough to be fetched in pieces.
std::string big_archive(const fs::path& dir) {
  test::write_libzip(dir / "a.zip", {{"MurvekLite.x86_64", "new game", ZIP_CM_DEFLATE, 0755},
                                     {"data.bin", big_data()},
                                     {"patch.bin", patch_data()},
                                     {"version.txt", "0.2.0\n"}});
  return test::read_file(dir / "a.zip");
}

class MirrorInstall : public ::testing::Test {
 protected:
  void SetUp() override { test::trust_test_ca(env_, primary_); }

  // The primary serves the signed release naming the mirror; `archive_answer` answers its archive.
  // A release that lists the archive's entries is unpacked as it arrives.
  void serve(const std::function<Response(const test::Request&)>& archive_answer,
             bool entries = false) {
    ReleaseManifest m;
    m.sequence = 10;
    m.expires = now_s() + 86400;
    m.key_id = signer_.key().id;
    if (entries) {
      Result<GameRelease> described = describe_archive(files_ / "a.zip", "0.2.0");
      ASSERT_TRUE(described.ok()) << described.error();
      m.game = described.value();
    }
    m.game.version = "0.2.0";
    m.game.archive = {"MurvekLite_linux.zip", archive_.size(), sha256_hex(archive_)};
    m.launcher.version = "0.1.3";
    m.launcher.appimage = {"MurvekLauncher_linux.AppImage", 1, std::string(64, 'a')};
    m.mirrors = {mirror_.url("/mirror/")};
    const std::string text = write_manifest(m);
    auto text_file = [&](const char* name, const std::string& body) {
      primary_.serve(std::string("/downloads/") + name,
                     test::text_response(200, body, "application/octet-stream"));
    };
    text_file("release.json", text);
    text_file("release.json.sig", signer_.sign(text));
    text_file("version.txt", "0.2.0\n");
    primary_.route("/downloads/MurvekLite_linux.zip", archive_answer);
    // The mirror holds an archive of the right size with other bytes.
    std::string forged = archive_;
    for (std::size_t at = 0; at < forged.size(); at += 1 << 20) forged[at] ^= 1;
    test::write_file(files_ / "forged.zip", forged);
    mirror_.route("/mirror/MurvekLite_linux.zip",
                  [this](const test::Request&) { return archive_file(files_ / "forged.zip"); });
  }

  Response archive_file(const fs::path& file) const {
    Response r;
    r.file = file;
    r.content_type = "application/zip";
    r.ranges = true;
    r.etag = "\"" + file.filename().string() + "\"";
    return r;
  }

  test::TempDir certs_;
  test::ServerOptions shared() const {
    test::ServerOptions o;
    o.cert_dir = certs_.path();
    return o;
  }
  test::HttpsServer primary_{shared()};
  test::HttpsServer mirror_{shared()};
  test::ScopedEnv env_;
  test::TempDir files_;
  const std::string archive_ = big_archive(files_.path());
  test::ReleaseSigner signer_;
};

TEST_F(MirrorInstall, ALyingMirrorIsDroppedAndNothingOfItIsUnpacked) {
  test::write_file(files_ / "good.zip", archive_);
  struct Case {
    const char* what;
    bool primary_breaks;  // every piece of the primary's breaks off after 1 MB
  } cases[] = {{"the primary completes it", false}, {"the primary breaks too", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    serve([&](const test::Request& req) {
      Response r = archive_file(files_ / "good.zip");
      if (c.primary_breaks && req.headers.contains("range")) r.cut_after = 1'000'000;
      return r;
    });
    test::TempDir dir;
    const fs::path data = dir / "data", game = dir / "game";
    fs::create_directories(data);
    fs::create_directories(game);
    test::RecordingApp app(data);
    test::write_file(game / "MurvekLite.x86_64", "old game");
    test::write_file(game / "version.txt", "0.1.0\n");
    ASSERT_TRUE(save_settings(app.handle(), Settings{game.string(), "0.1.0"}).ok());
    HttpOptions http;
    http.resume_pauses = {std::chrono::milliseconds(0)};
    const std::uint64_t forged_before = mirror_.bytes_served();

    auto installed = download_and_install(app.handle(), primary_.url("/downloads"), game.string(),
                                          http, {true, {signer_.key()}, data, {}});
    EXPECT_GT(mirror_.bytes_served(), forged_before);
    if (c.primary_breaks) {
      ASSERT_FALSE(installed.ok());
      EXPECT_TRUE(installed.error().starts_with("Download-Fehler: ")) << installed.error();
      EXPECT_EQ(test::read_file(game / "MurvekLite.x86_64"), "old game");
      EXPECT_FALSE(fs::exists(game / "data.bin"));
      EXPECT_EQ(load_settings(app.handle()).installed_version, "0.1.0");
    } else {
      ASSERT_TRUE(installed.ok()) << installed.error();
      EXPECT_EQ(test::read_file(game / "MurvekLite.x86_64"), "new game");
      EXPECT_EQ(fs::file_size(game / "data.bin"), 40u << 20);
    }
  }
}

// Unpacked as it arrives, the mirror's pieces fail their entries' checks: the mirror is dropped
// and the stream goes on from the entry that failed, without the whole download; with the
// primary breaking off too, the install fails with the download's text and the old game stays.
TEST_F(MirrorInstall, AStreamedInstallDropsALyingMirrorAndGoesOn) {
  test::write_file(files_ / "good.zip", archive_);
  struct Case {
    const char* what;
    bool primary_breaks;
  } cases[] = {{"the primary completes it", false}, {"the primary breaks too", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> whole{0};
    serve(
        [&](const test::Request& req) {
          Response r = archive_file(files_ / "good.zip");
          if (!req.headers.contains("range"))
            ++whole;
          else if (c.primary_breaks)
            r.cut_after = 1'000'000;
          return r;
        },
        true);
    test::TempDir dir;
    const fs::path data = dir / "data", game = dir / "game";
    fs::create_directories(data);
    fs::create_directories(game);
    test::RecordingApp app(data);
    test::write_file(game / "MurvekLite.x86_64", "old game");
    HttpOptions http;
    http.resume_pauses = {std::chrono::milliseconds(0)};
    const std::uint64_t forged_before = mirror_.bytes_served();

    auto installed = download_and_install(app.handle(), primary_.url("/downloads"), game.string(),
                                          http, {true, {signer_.key()}, data, {}});
    EXPECT_GT(mirror_.bytes_served(), forged_before);
    if (c.primary_breaks) {
      ASSERT_FALSE(installed.ok());
      EXPECT_TRUE(installed.error().starts_with("Download-Fehler: ")) << installed.error();
      EXPECT_EQ(test::read_file(game / "MurvekLite.x86_64"), "old game");
      EXPECT_FALSE(fs::exists(game / "data.bin"));
    } else {
      ASSERT_TRUE(installed.ok()) << installed.error();
      EXPECT_EQ(whole.load(), 0);
      EXPECT_EQ(test::read_file(game / "MurvekLite.x86_64"), "new game");
      EXPECT_TRUE(test::read_file(game / "data.bin") == big_data());
    }
  }
}

// An update in place of one damaged file, in two pieces: the mirror's piece fails the file's
// check, the mirror is dropped and the file fetched again from the primary, still without
// fetching the rest of the archive.
TEST_F(MirrorInstall, AnUpdateInPlaceDropsALyingMirror) {
  test::write_file(files_ / "good.zip", archive_);
  std::atomic<int> whole{0};
  serve(
      [&](const test::Request& req) {
        if (!req.headers.contains("range")) ++whole;
        return archive_file(files_ / "good.zip");
      },
      true);
  test::TempDir dir;
  const fs::path data = dir / "data", game = dir / "game";
  fs::create_directories(data);
  test::RecordingApp app(data);
  const ReleaseTrust trust{true, {signer_.key()}, data, {}};
  HttpOptions http;
  http.resume_pauses = {std::chrono::milliseconds(0)};
  auto first =
      download_and_install(app.handle(), primary_.url("/downloads"), game.string(), http, trust);
  ASSERT_TRUE(first.ok()) << first.error();
  test::write_file(game / "patch.bin", "damaged");

  const std::uint64_t primary_before = primary_.bytes_served();
  const std::uint64_t forged_before = mirror_.bytes_served();
  auto second =
      download_and_install(app.handle(), primary_.url("/downloads"), game.string(), http, trust);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(whole.load(), 0);
  EXPECT_GT(mirror_.bytes_served(), forged_before);
  // The archive's end and the file's bytes twice, never the whole archive again.
  EXPECT_LT(primary_.bytes_served() - primary_before + mirror_.bytes_served() - forged_before,
            archive_.size());
  EXPECT_TRUE(test::read_file(game / "patch.bin") == patch_data());
  EXPECT_TRUE(test::read_file(game / "data.bin") == big_data());
}

}  // namespace
}  // namespace murvek
