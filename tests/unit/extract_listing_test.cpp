// The archive listing against what the unpacker writes: the manifest a publisher signs must name,
// hash and mode every file exactly as a player's folder ends up.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "unit/zip_fixtures.hpp"
#include "unzip/archive_listing.hpp"
#include "unzip/extract.hpp"

namespace murvek {
namespace {

namespace fs = std::filesystem;
using namespace test;
using ArchiveListingTest = ExtractFixture;

// Takes the entry by value and returns the changed copy, so an entry with another host can be
// built inside an initializer list.
RawEntry with_host(RawEntry e, std::uint16_t made_by) {
  e.made_by = made_by;
  return e;
}

TEST_F(ArchiveListingTest, ListsWhatTheUnpackerWrites) {
  // Checksum and size are those of the unpacked payload, not of the deflated bytes; the size check
  // after unpacking relies on this.
  RawEntry deflated{"data/packed.bin", 8, raw_deflate(payload()), crc_of(payload()),
                    payload().size()};
  // The Unix mode sits in the upper 16 bits of the attributes: 0100640 is a regular file with
  // permissions 0640.
  deflated.attributes = 0100640u << 16;
  write_raw_zip(archive_, {
                              stored_entry("game.x86_64", "game", 0100755u << 16),
                              stored_entry("setid.bin", "s", 0104755u << 16),
                              with_host(stored_entry("READONLY.TXT", "r", 0x01), kDosHost),
                              with_host(stored_entry("PLAIN.TXT", "p", 0x20), kDosHost),
                              stored_entry("nomode.txt", "n"),
                              deflated,
                              stored_entry("./data//spelled.txt", "x", 0100644u << 16),
                              with_host(stored_entry("dosdir", "", 0x10), kDosHost),
                              stored_entry("../climbs.txt", "c"),
                              stored_entry(std::string("nul\0.txt", 8), "z"),
                          });
  // Both descriptions are taken before extract() runs, so what they say comes from the archive and
  // not from the unpacked files.
  Result<ArchiveListing> listed = list_archive(archive_);
  ASSERT_TRUE(listed) << listed.error();
  Result<GameRelease> game = describe_archive(archive_, "1.0");
  ASSERT_TRUE(game) << game.error();
  EXPECT_EQ(game.value().archive.size, fs::file_size(archive_));
  ASSERT_TRUE(extract());

  std::vector<std::string> paths, raw, skipped;
  for (const ListedEntry& le : listed.value().entries) {
    const ManifestEntry& e = le.entry;
    // Checked before the skip below, so even entries that are left out must have been readable.
    EXPECT_TRUE(le.unreadable.empty()) << e.path << ": " << le.unreadable;
    if (le.skipped) {
      skipped.push_back(e.path);
      continue;
    }
    paths.push_back(e.path);
    // Only "./data//spelled.txt" is expected here. "dosdir" is listed as "dosdir/" and still
    // carries no raw name, so the added slash alone does not count as another spelling.
    if (!le.raw_name.empty()) raw.push_back(le.raw_name);
    const fs::path out = target_ / e.path;
    // A trailing slash in the listed path marks a folder. It must leave the loop here, as the hash
    // and size checks below need a file.
    if (e.path.ends_with('/')) {
      EXPECT_TRUE(fs::is_directory(out)) << e.path;
      EXPECT_FALSE(e.mode) << e.path << ": a folder's mode is never set";
      continue;
    }
    EXPECT_EQ(e.sha256, sha256_hex(read_file(out))) << e.path;
    EXPECT_EQ(e.uncompressed_size, fs::file_size(out)) << e.path;
    // Without a recorded mode the file keeps what the umask leaves of 0666.
    EXPECT_EQ(e.mode.value_or(0644), mode_of(out)) << e.path;
  }
  // The order matters too: paths are listed in archive order, without the skipped entries.
  EXPECT_EQ(paths, (std::vector<std::string>{"game.x86_64", "setid.bin", "READONLY.TXT",
                                             "PLAIN.TXT", "nomode.txt", "data/packed.bin",
                                             "data/spelled.txt", "dosdir/"}));
  EXPECT_EQ(raw, (std::vector<std::string>{"./data//spelled.txt"}));
  // Ten entries went in and eight paths came out; the two left over are "../climbs.txt" and the
  // name holding a NUL.
  EXPECT_EQ(skipped.size(), 2u);
  EXPECT_EQ(same_place(listed.value()), std::nullopt);
  // The release description drops the skipped entries as well, so it counts eight and not ten.
  EXPECT_EQ(game.value().entries.size(), paths.size());

}

// Two spellings of one name, or a file and a folder of one name, reach one place.
TEST_F(ArchiveListingTest, FindsEntriesReachingOnePlace) {
  struct Case {
    const char* what;
    std::vector<RawEntry> entries;
    // Zero-based positions in the archive, the earlier entry first: {1, 2} pairs "data/x" with
    // "./data/x". No value means no clash, which also holds for "data/x" beside "Data/x", as case
    // counts.
    std::optional<std::pair<std::size_t, std::size_t>> expected;
  } cases[] = {
      {"two spellings",
       {stored_entry("a.txt", "1"), stored_entry("data/x", "2"), stored_entry("./data/x", "3")},
       std::pair<std::size_t, std::size_t>{1, 2}},
      {"a file and a folder",
       {stored_entry("data/", ""), stored_entry("b", "1"), stored_entry("data", "2")},
       std::pair<std::size_t, std::size_t>{0, 2}},
      {"every place once",
       {stored_entry("data/", ""), stored_entry("data/x", "1"), stored_entry("Data/x", "2")},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_raw_zip(archive_, c.entries);
    Result<ArchiveListing> listed = list_archive(archive_);
    // A clash does not make the listing itself fail; it is found only by asking same_place.
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(same_place(listed.value()), c.expected);
  }
}

}  // namespace
}  // namespace murvek
