// Start-up sweep of what interrupted saves and self-updates left behind: only our own names, only
// our own files, only ones nobody is writing and that have sat untouched for a while.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "common/fd_io.hpp"
#include "common/leftovers.hpp"
#include "install/settings.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"
#include "update/self_update.hpp"

namespace murvek {
namespace {

namespace fs = std::filesystem;

void age(const fs::path& path, std::chrono::minutes by) {
  fs::last_write_time(path, fs::last_write_time(path) - by);
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename());
  return names;
}

TEST(Leftovers, OnlyOurOwnAbandonedFilesGo) {
  test::TempDir data;
  test::TempDir bin;
  struct File {
    fs::path path;
    bool old;
    bool goes;
  };
  const fs::path launcher = bin / "MurvekLauncher_linux.AppImage";
  const File files[] = {
      {data / ".settings.json.4711.0.123456.tmp", true, true},
      {data / ".settings.json.4711.1.654321.tmp", false, false},  // a save going on right now
      {data / "settings.json", true, false},
      {data / ".settings.json.bak", true, false},
      {bin / ".MurvekLauncher_linux.AppImage.new-0123456789ab", true, true},
      {bin / ".MurvekLauncher_linux.AppImage.new-0123456789ab.keep", true, false},
      {bin / ".MurvekLauncher_linux.AppImage.new-XYZ", true, false},
      {launcher, true, false},
  };
  for (const File& f : files) {
    test::write_file(f.path, "x");
    if (f.old) age(f.path, std::chrono::minutes(20));
  }
  // A staged launcher still being downloaded by another launcher, stalled for a while.
  const fs::path in_use = bin / ".MurvekLauncher_linux.AppImage.new-aaaaaaaaaaaa";
  Fd writing(::open(in_use.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  lock_while_writing(writing.get());
  age(in_use, std::chrono::minutes(20));
  // Our name, but not a file of ours to remove: a folder, a link, another user's file.
  fs::create_directories(data / ".settings.json.1.2.3.tmp");
  age(data / ".settings.json.1.2.3.tmp", std::chrono::minutes(20));
  fs::create_symlink(data / "settings.json", data / ".settings.json.9.9.9.tmp");
  bool other_owner = false;
  const fs::path foreign = data / ".settings.json.5.5.5.tmp";
  if (::geteuid() == 0) {
    test::write_file(foreign, "theirs");
    other_owner = ::chown(foreign.c_str(), 65534, 65534) == 0;
    age(foreign, std::chrono::minutes(20));
  }

  test::RecordingApp app(data.path());
  EXPECT_EQ(sweep_settings_leftovers(app.handle()), 1);
  EXPECT_EQ(sweep_launcher_leftovers(launcher), 1);
  for (const File& f : files) EXPECT_EQ(fs::exists(f.path), !f.goes) << f.path;
  EXPECT_TRUE(fs::exists(in_use));
  EXPECT_TRUE(fs::is_directory(data / ".settings.json.1.2.3.tmp"));
  EXPECT_TRUE(fs::is_symlink(data / ".settings.json.9.9.9.tmp"));
  if (other_owner) EXPECT_TRUE(fs::exists(foreign));

  // Once its writer is gone and it has sat there long enough, it goes as well.
  writing.reset();
  EXPECT_EQ(sweep_launcher_leftovers(launcher), 1);
  EXPECT_FALSE(fs::exists(in_use));
}

}  // namespace
}  // namespace murvek
