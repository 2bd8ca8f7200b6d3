// uninstall_game against a folder an install holds: refused, nothing removed; once the install
// has let go, the folder goes as before.

#include <gtest/gtest.h>

#include <filesystem>

#include "install/install_commands.hpp"
#include "install/install_folder.hpp"
#include "install/settings.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"

namespace murvek {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::RecordingApp;
using test::TempDir;
using test::write_file;

TEST(UninstallLock, AFolderAnInstallHoldsStaysUntilTheInstallLetsGo) {
  TempDir tmp;
  RecordingApp app{tmp / "data"};
  const fs::path game = tmp / "Murvek Games" / "MurvekLite";
  fs::create_directories(game / "Data");
  write_file(game / "MurvekLite.x86_64", "x");
  write_file(game / "Data" / "a.bin", "a");
  ASSERT_TRUE(save_settings(app.handle(), Settings{game.string(), "1.0"}).ok());
  const std::string before = read_file(tmp / "data" / "settings.json");

  {
    auto lock = lock_install_folder(game);
    ASSERT_TRUE(lock.ok()) << lock.error();
    auto r = uninstall_game(app.handle());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "Deinstallation fehlgeschlagen: Installation läuft bereits in diesem Ordner");
    EXPECT_EQ(read_file(game / "MurvekLite.x86_64"), "x");
    EXPECT_EQ(read_file(game / "Data" / "a.bin"), "a");
    EXPECT_EQ(read_file(tmp / "data" / "settings.json"), before);
    // The refusal took nothing from the install: a second one is still kept out.
    EXPECT_FALSE(lock_install_folder(game).ok());
  }

  ASSERT_TRUE(uninstall_game(app.handle()).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(game)));
}

// A lock file left by an install that has ended, and a recorded link to a held folder (only the
// link would go), are no reason to refuse.
TEST(UninstallLock, OnlyAHeldLockOfTheFolderItselfRefuses) {
  TempDir tmp;
  RecordingApp app{tmp / "data"};
  const fs::path game = tmp / "game";
  fs::create_directories(game);
  write_file(game / "_install.lock", "");
  ASSERT_TRUE(save_settings(app.handle(), Settings{game.string(), "1.0"}).ok());
  EXPECT_TRUE(uninstall_game(app.handle()).ok());
  EXPECT_FALSE(fs::exists(game));

  const fs::path real = tmp / "real";
  fs::create_directories(real);
  auto lock = lock_install_folder(real);
  ASSERT_TRUE(lock.ok()) << lock.error();
  fs::create_symlink(real, game);
  ASSERT_TRUE(save_settings(app.handle(), Settings{game.string(), "1.0"}).ok());
  EXPECT_TRUE(uninstall_game(app.handle()).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(game)));
  EXPECT_TRUE(fs::is_directory(real));
}

}  // namespace
}  // namespace murvek
