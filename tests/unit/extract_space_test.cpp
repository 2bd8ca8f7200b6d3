// Space before unpacking, on a small file system of its own (tmpfs; needs the right to mount).

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "common/os_error.hpp"
#include "support/temp_dir.hpp"
#include "unit/zip_fixtures.hpp"
#include "unzip/extract.hpp"

namespace murvek {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

std::string noise(std::size_t size, std::uint32_t seed) {
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  return s;
}

std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), root)] = read_file(e.path());
  }
  return files;
}

class ExtractSpace : public ::testing::Test {
 protected:
  void SetUp() override {
    mount_ = dir_ / "small";
    fs::create_directories(mount_);
    if (::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=1m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    mounted_ = true;
    game_ = mount_ / "game";
    fs::create_directories(game_);
    // The installed version: 600 KiB that do not compress.
    fs::create_directories(game_ / "Data");
    write_file(game_ / "Data/level.bin", noise(600 * 1024, 1));
    write_file(game_ / "version.txt", "1.0.0\n");
  }
  void TearDown() override {
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
  }

  // Unpacks an archive of `entries` that sits in the game folder, as a download leaves it.
  Status update(const std::vector<test::RawEntry>& entries) {
    test::write_raw_zip(game_ / "_download_temp.zip", entries);
    return extract_archive(game_ / "_download_temp.zip", game_);
  }

  static test::RawEntry zeros(const std::string& name, std::size_t size) {
    std::string content(size, '\0');
    return {name, 8, test::raw_deflate(content), test::crc_of(content), content.size()};
  }

  test::TempDir dir_;
  fs::path mount_;
  fs::path game_;
  bool mounted_ = false;
};

// 2 MiB of new files never fit into what is left of 1 MiB: the update fails before it writes,
// and the installed version stays byte for byte as it was.
TEST_F(ExtractSpace, AnUpdateThatDoesNotFitLeavesTheInstallAsItWas) {
  auto before = tree_of(game_);
  Status s = update({test::stored_entry("version.txt", "2.0.0\n"), zeros("Data/level.bin", 1 << 20),
                     zeros("Data/music.bin", 1 << 20)});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Datei schreiben fehlgeschlagen: " + os_error_text(ENOSPC));
  fs::remove(game_ / "_download_temp.zip");
  EXPECT_TRUE(tree_of(game_) == before);
}

// 800 KiB in place of 600 KiB would fit only by writing over the installed file. The new files
// are staged beside the old ones, so the update is refused up front and the install stays.
TEST_F(ExtractSpace, AnUpdateThatFitsOnlyInPlaceIsRefused) {
  auto before = tree_of(game_);
  Status s =
      update({test::stored_entry("version.txt", "2.0.0\n"), zeros("Data/level.bin", 800 << 10)});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Datei schreiben fehlgeschlagen: " + os_error_text(ENOSPC));
  fs::remove(game_ / "_download_temp.zip");
  EXPECT_TRUE(tree_of(game_) == before);
}

// 300 KiB beside the 600 KiB installed fit: the update goes through.
TEST_F(ExtractSpace, AnUpdateThatFitsBesideTheInstallGoesThrough) {
  Status s =
      update({test::stored_entry("version.txt", "2.0.0\n"), zeros("Data/level.bin", 300 << 10)});
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(read_file(game_ / "version.txt"), "2.0.0\n");
  EXPECT_EQ(fs::file_size(game_ / "Data/level.bin"), 300u << 10);
  EXPECT_FALSE(fs::exists(game_ / "_download_staging"));
}

}  // namespace
}  // namespace murvek
