// A record that cannot be saved is a failed command, never a success the next start forgets.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "host/command_table.hpp"
#include "install/download_install.hpp"
#include "install/settings.hpp"
#include "support/https_server.hpp"
#include "support/recording_app.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace murvek {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Builds a small game archive with libzip and returns its bytes; an error throws, which fails the
// test that asked for it.
std::string game_zip() {
  test::TempDir dir;
  const fs::path path = dir / "a.zip";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open");
  for (auto [name, content] :
       {std::pair{"version.txt", "2.0.0\n"}, std::pair{"MurvekLite.x86_64", "#!/bin/sh\n"}}) {
    // The final 0 tells libzip not to free the buffer. It reads the contents only when the archive
    // is closed, so they must live until then, as string literals do.
    zip_source_t* src = zip_source_buffer(za, content, std::strlen(content), 0);
    if (!src || zip_file_add(za, name, src, 0) < 0) throw std::runtime_error("zip_add");
  }
  // Closing is what writes the file, so it has to come before the read.
  if (zip_close(za) != 0) throw std::runtime_error("zip_close");
  return read_file(path);
}

// One way to make saving the settings fail: `make` prepares the data folder before the app uses
// it, and `message` is the complete error expected.
struct Blocker {
  const char* name;
  std::function<void(const fs::path& data_dir)> make;
  std::string message;
};

const Blocker kBlockers[] = {
    {"settings.json is a folder",
     [](const fs::path& d) { fs::create_directories(d / "settings.json"); },
     "Einstellungen speichern fehlgeschlagen: Is a directory (os error 21)"},
    {"settings.json is read-only",
     [](const fs::path& d) {
       // The file is written first and made read-only afterwards. Mode 0444 does not hold back
       // root, so this case counts on an ordinary user.
       fs::create_directories(d);
       // An existing record gives the later comparison something to lose: it must still read as it
       // did before the failed save.
       write_file(d / "settings.json", R"({"install_path": "/alt", "installed_version": "1"})");
       ::chmod((d / "settings.json").c_str(), 0444);
     },
     "Einstellungen speichern fehlgeschlagen: Permission denied (os error 13)"},
    {"the data folder is a file",
     [](const fs::path& d) {
       // Only the parent becomes a folder. The data folder's own name is taken by a file, so no
       // path below it can be opened.
       fs::create_directories(d.parent_path());
       write_file(d, "");
     },
     "Einstellungen speichern fehlgeschlagen: Not a directory (os error 20)"},
};

// Serves a good archive to both tests, so a failure comes from the settings and not from the
// download.
class UnsavedSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    test::trust_test_ca(env_, server_);
    test::Response zip;
    zip.content_type = "application/zip";
    zip.body = game_zip();
    server_.serve("/downloads/MurvekLite_linux.zip", zip);
  }

  test::HttpsServer server_;
  test::ScopedEnv env_;
};

// The game is unpacked and stays; the command fails, and no completion is announced.
TEST_F(UnsavedSettings, FailDownloadAndInstallAfterUnpacking) {
  for (const auto& b : kBlockers) {
    SCOPED_TRACE(b.name);
    test::TempDir tmp;
    // Two levels deep, so that the blocker that needs a parent folder can create it inside the
    // temporary one.
    const fs::path data = tmp / "data/app";
    b.make(data);
    test::RecordingApp app(data);
    // Read after the blocker is in place, since the comparison is with what the blocked folder
    // yields, not with an empty record.
    const Settings before = load_settings(app.handle());
    const fs::path game = tmp / "Spiel";

    auto r = download_and_install(app.handle(), server_.url("/downloads"), game.string());
    ASSERT_FALSE(r.ok());
    // The whole text is compared, so the error must not carry the "Download-Fehler: " prefix of a
    // failed download.
    EXPECT_EQ(r.error(), b.message);
    EXPECT_EQ(read_file(game / "version.txt"), "2.0.0\n");
    EXPECT_TRUE(fs::exists(game / "MurvekLite.x86_64"));
    EXPECT_FALSE(fs::exists(game / "_download_temp.zip"));
    EXPECT_EQ(load_settings(app.handle()), before);
    ASSERT_FALSE(app.events().empty());
    // The last event is still a status message; a completion event after it would tell the
    // interface that the install succeeded.
    EXPECT_EQ(app.events().back().name, "download-status");
  }
}

// Goes through the command table, so it also checks that the failure reaches the reply as ok ==
// false with the message as its value.
TEST_F(UnsavedSettings, FailChangeInstallPathThroughItsCommand) {
  // Kept in a local variable because `row` is a pointer found through it and is used until the end
  // of the test.
  const auto commands = host::launcher_commands(server_.url("/downloads"));
  const host::CommandSpec* row = host::find_command(commands, "change_install_path");
  ASSERT_TRUE(row);
  for (const auto& b : kBlockers) {
    SCOPED_TRACE(b.name);
    test::TempDir tmp;
    const fs::path data = tmp / "data/app";
    b.make(data);
    test::RecordingApp app(data);
    const Settings before = load_settings(app.handle());

    host::Reply reply = row->body(app.handle(), {{"newPath", "/neu"}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, b.message);
    EXPECT_EQ(load_settings(app.handle()), before);
  }
  // And where the record can be saved, the command answers null.
  test::TempDir tmp;
  test::RecordingApp app(tmp / "data");
  host::Reply reply = row->body(app.handle(), {{"newPath", "/neu"}});
  EXPECT_TRUE(reply.ok);
  EXPECT_TRUE(reply.value.is_null());
  EXPECT_EQ(load_settings(app.handle()).install_path, "/neu");
}

}  // namespace
}  // namespace murvek
