// The unpacker reads the central directory and the entries' bytes itself; the zip reader only
// speaks where it would see something else.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "unit/zip_fixtures.hpp"
#include "unzip/extract.hpp"

namespace murvek {
namespace {

namespace fs = std::filesystem;
using namespace test;
using ExtractDirectory = ExtractFixture;

// A name that is not plain ASCII and not marked as UTF-8 comes out as the reader shows it: read
// as code page 437.
TEST_F(ExtractDirectory, NamesComeOutAsTheReaderShowsThem) {
  write_raw_zip(archive_, {stored_entry("caf\x82.txt", "1"), stored_entry("plain/name.txt", "2")});
  Status s = extract();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(read_file(target_ / "caf\xc3\xa9.txt"), "1");
  EXPECT_EQ(read_file(target_ / "plain/name.txt"), "2");
}

// Bytes after the end of one entry's deflate stream are not the next entry's.
TEST_F(ExtractDirectory, EachEntryDecodesOnlyItsOwnBytes) {
  std::vector<RawEntry> entries;
  for (int i = 0; i < 3; ++i) {
    std::string content = "entry " + std::to_string(i) + std::string(5000, 'x');
    entries.push_back({"e" + std::to_string(i) + ".txt", 8, raw_deflate(content) + "junk",
                       crc_of(content), content.size()});
  }
  write_raw_zip(archive_, entries);
  Status s = extract();
  ASSERT_TRUE(s) << s.error();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(read_file(target_ / ("e" + std::to_string(i) + ".txt")),
              "entry " + std::to_string(i) + std::string(5000, 'x'));
  }
}

// An entry whose local header is missing is reported by the reader as a damaged entry, and
// nothing of the archive reaches the folder.
TEST_F(ExtractDirectory, AMissingLocalHeaderStopsAtItsEntry) {
  RawEntry lost = stored_entry("lost.txt", "gone");
  lost.local = false;
  lost.offset = 1u << 30;
  write_raw_zip(archive_, {stored_entry("before.txt", "b"), lost, stored_entry("after.txt", "a")});
  Status s = extract();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().rfind("ZIP-Eintrag lesen fehlgeschlagen: ", 0), 0u) << s.error();
  EXPECT_FALSE(fs::exists(target_ / "before.txt"));
  EXPECT_FALSE(fs::exists(target_ / "lost.txt"));
  EXPECT_FALSE(fs::exists(target_ / "_download_staging"));
}

// Enough entries for several workers, but a file where a later entry needs a folder makes the
// order matter: the later entry fails as it would one by one, also with names in between that
// sort between the file's path and the paths below it.
TEST_F(ExtractDirectory, AFileInTheWayOfAFolderFailsAsInOrder) {
  std::vector<RawEntry> entries;
  for (int i = 0; i < 40; ++i) entries.push_back(stored_entry("f" + std::to_string(i), "x"));
  entries[10] = stored_entry("node", "file");
  entries[20] = stored_entry("node-b", "file");
  entries[30] = stored_entry("node/leaf", "inside");
  write_raw_zip(archive_, entries);
  Status s = extract();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Datei erstellen fehlgeschlagen: Not a directory (os error 20)");
  EXPECT_FALSE(fs::exists(target_ / "node"));
}

// An update brings folders the install has nothing of (moved in whole) beside folders it has
// (files moved one by one): both end up complete, and the player's own files stay. A link in
// the place of a new folder is not a missing folder: nothing goes through it.
TEST_F(ExtractDirectory, NewFoldersArriveBesideTheOldOnes) {
  fs::create_directories(target_ / "Data/saves");
  write_file(target_ / "Data/old.bin", "old");
  write_file(target_ / "Data/saves/slot1.sav", "mine");
  std::vector<RawEntry> entries;
  for (const char* name : {"Data/old.bin", "Data/fresh/a.txt", "Levels/one/b.txt",
                           "Levels/two/c.txt", "Sounds/", "top.txt"}) {
    entries.push_back(stored_entry(name, std::string(name).ends_with('/') ? "" : name));
  }
  write_raw_zip(archive_, entries);
  Status s = extract();
  ASSERT_TRUE(s) << s.error();
  for (const char* name :
       {"Data/old.bin", "Data/fresh/a.txt", "Levels/one/b.txt", "Levels/two/c.txt", "top.txt"}) {
    EXPECT_EQ(read_file(target_ / name), name);
  }
  EXPECT_TRUE(fs::is_directory(target_ / "Sounds"));
  EXPECT_EQ(read_file(target_ / "Data/saves/slot1.sav"), "mine");
  EXPECT_FALSE(fs::exists(target_ / "_download_staging"));

  fs::remove_all(target_ / "Levels");
  fs::create_directory_symlink(outside_, target_ / "Levels");
  write_raw_zip(archive_, entries);
  s = extract();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(),
            "Datei erstellen fehlgeschlagen: Levels: Too many levels of symbolic links (os error "
            "40)");
}

}  // namespace
}  // namespace murvek
