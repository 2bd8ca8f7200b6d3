// Damaged archives that the zip reader refuses when it opens them, or whose entries come to no
// file: each is refused, and the game folder stays as it was.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/fd_io.hpp"
#include "unit/zip_fixtures.hpp"
#include "unzip/extract.hpp"
#include "unzip/zip_reader.hpp"

namespace murvek {
namespace {

namespace fs = std::filesystem;
using namespace test;
using ExtractCorrupt = ExtractFixture;

void put64(std::string& o, std::uint64_t v) {
  put32(o, static_cast<std::uint32_t>(v));
  put32(o, static_cast<std::uint32_t>(v >> 32));
}

// The end record of `zip` as write_raw_zip writes it: the last 22 bytes.
constexpr std::size_t kEnd = 22;

// One stored file whose directory is named by a zip64 end record that counts no entry.
std::string zip64_counting_nothing(const fs::path& scratch) {
  write_raw_zip(scratch, {stored_entry("game.bin", "the game")});
  std::string zip = read_file(scratch);
  std::string end = zip.substr(zip.size() - kEnd);
  const std::uint32_t dir_size = static_cast<std::uint32_t>(
      static_cast<unsigned char>(end[12]) | static_cast<unsigned char>(end[13]) << 8);
  zip.resize(zip.size() - kEnd);
  const std::uint64_t dir_offset = zip.size() - dir_size;
  const std::uint64_t record = zip.size();
  put32(zip, 0x06064b50);
  put64(zip, 44);
  put16(zip, 45);
  put16(zip, 45);
  put32(zip, 0);
  put32(zip, 0);
  put64(zip, 0);  // entries on this disk
  put64(zip, 0);  // entries
  put64(zip, dir_size);
  put64(zip, dir_offset);
  put32(zip, 0x07064b50);
  put32(zip, 0);
  put64(zip, record);
  put32(zip, 1);
  put32(zip, 0x06054b50);
  put32(zip, 0);
  put16(zip, 0xffff);
  put16(zip, 0xffff);
  put32(zip, 0xffffffff);
  put32(zip, 0xffffffff);
  put16(zip, 0);
  return zip;
}

// An archive comment longer than the bytes after the end record.
std::string comment_past_the_end(const fs::path& scratch) {
  write_raw_zip(scratch, {stored_entry("game.bin", "the game")}, "short");
  std::string zip = read_file(scratch);
  zip[zip.size() - 5 - 2] = 40;
  return zip;
}

// The last name ends in what reads as a zip64 locator just before the end record.
std::string locator_inside_a_name(const fs::path& scratch) {
  std::string name = "data/PK\x06\x07";
  name += std::string(4, '\0') + std::string(8, '\x10') + std::string("\x01\0\0\0", 4);
  write_raw_zip(scratch, {stored_entry("game.bin", "the game"), stored_entry(name, "x")});
  return read_file(scratch);
}

std::string unicode_path(const std::string& name, std::uint32_t crc) {
  std::string field = "\x01";
  put32(field, crc);
  field += name;
  std::string extra;
  put16(extra, 0x7075);
  put16(extra, static_cast<unsigned>(field.size()));
  return extra + field;
}

// Deflate64 whose one match reaches back before the first byte.
RawEntry deflate64_reaching_back(std::string name) {
  BitWriter w;
  w.bits(1, 1);
  w.bits(1, 2);
  w.fixed('a');
  w.fixed(257);
  w.code(29, 5);
  w.bits(0x3fff, 14);
  w.fixed(256);
  RawEntry e{std::move(name), 9, w.take(), crc_of("aaaa"), 4};
  return e;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

bool zip_reader_opens(const fs::path& archive) {
  Fd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return false;
  return static_cast<bool>(open_zip(fd.get(), static_cast<zip_uint64_t>(st.st_size)));
}

// Refused before anything is written, as the zip reader refuses to open them.
TEST_F(ExtractCorrupt, DirectoriesTheZipReaderRefusesAreRefused) {
  const fs::path scratch = dir_ / "scratch.zip";
  struct Case {
    const char* what;
    std::string (*make)(const fs::path&);
  } cases[] = {
      {"a zip64 end record that counts no entry", zip64_counting_nothing},
      {"an archive comment running past the end", comment_past_the_end},
      {"a zip64 locator inside a name", locator_inside_a_name},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(target_ / "version.txt", "1.0");
    write_file(archive_, c.make(scratch));
    EXPECT_FALSE(zip_reader_opens(archive_));
    Status s = extract();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().starts_with("ZIP lesen fehlgeschlagen: ")) << s.error();
    EXPECT_EQ(names_in(target_), (std::vector<std::string>{"_download_temp.zip", "version.txt"}));
  }
}

RawEntry with_zip64_field(std::vector<std::uint64_t> values) {
  RawEntry e = stored_entry("wide.bin", "hello");
  e.size = 0xffffffff;
  std::string field;
  put16(field, 0x0001);
  put16(field, static_cast<unsigned>(values.size() * 8));
  for (std::uint64_t v : values) put64(field, v);
  e.extra = field;
  return e;
}

// The directory record's own fields, checked as the zip reader checks them: what it refuses is
// refused, what it opens unpacks.
TEST_F(ExtractCorrupt, RecordsAreTakenAsTheZipReaderTakesThem) {
  RawEntry bad_utf8 = stored_entry("sp\xe9l.bin", "x");
  bad_utf8.flags = 0x0800;
  RawEntry short_extra = stored_entry("a.bin", "x");
  short_extra.extra = std::string("\x55\x54\x09\x00\x01", 5);
  RawEntry control_utf8 = stored_entry("a\x01.bin", "x");
  control_utf8.flags = 0x0800;
  RawEntry nul_utf8 = stored_entry(std::string("a\0.bin", 6), "x");
  nul_utf8.flags = 0x0800;
  RawEntry aes_without_field = stored_entry("secret.bin", "x");
  aes_without_field.method = 99;
  const std::uint64_t offset = local_entry(stored_entry("game.bin", "the game")).size();
  struct Case {
    const char* what;
    RawEntry entry;
    bool opens;
  } cases[] = {
      {"a name flagged UTF-8 that is not", bad_utf8, false},
      {"a control byte in a name flagged UTF-8", control_utf8, false},
      {"a NUL in a name flagged UTF-8, which the reader shows as a blank", nul_utf8, true},
      {"AES without its field", aes_without_field, false},
      {"an extra field longer than the list", short_extra, false},
      {"an all-ones size without its zip64 field", with_zip64_field({}), false},
      {"a zip64 field with a value too many", with_zip64_field({5, 5}), false},
      {"a zip64 field of the size alone", with_zip64_field({5}), true},
      {"a zip64 field of all three values", with_zip64_field({5, 5, offset}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(target_);
    fs::create_directories(target_);
    write_raw_zip(archive_, {stored_entry("game.bin", "the game"), c.entry});
    EXPECT_EQ(zip_reader_opens(archive_), c.opens);
    Status s = extract();
    EXPECT_EQ(static_cast<bool>(s), c.opens) << (s ? "" : s.error());
    if (c.opens) {
      EXPECT_EQ(read_file(target_ / "game.bin"), "the game");
      if (c.entry.name == "wide.bin") {
        EXPECT_EQ(read_file(target_ / "wide.bin"), "hello");
      }
    } else {
      EXPECT_EQ(names_in(target_), (std::vector<std::string>{"_download_temp.zip"}));
    }
  }
}

// A file entry named as the folder itself cannot be made; its Unicode path field names it when
// the field's checksum matches the raw name. An archive whose every entry is left out is no
// game either.
TEST_F(ExtractCorrupt, EntriesThatComeToNoFileAreRefused) {
  RawEntry named = stored_entry("", "named by its field");
  named.extra = unicode_path("real.txt", crc_of(""));
  RawEntry misnamed = stored_entry("", "field of another name");
  misnamed.extra = unicode_path("real.txt", crc_of("other"));
  struct Case {
    const char* what;
    std::vector<RawEntry> entries;
    const char* error;  // empty: unpacks
  } cases[] = {
      {"empty names",
       {stored_entry("", "first"), stored_entry("", "second")},
       "ZIP-Eintrag lesen fehlgeschlagen: Eintrag 1 hat keinen Dateinamen"},
      {"a name of dots",
       {stored_entry("ok.txt", "o"), stored_entry("data/..", "x")},
       "ZIP-Eintrag lesen fehlgeschlagen: Eintrag 2 hat keinen Dateinamen"},
      {"deflate64 reaching back under an empty name",
       {deflate64_reaching_back("")},
       "ZIP-Eintrag lesen fehlgeschlagen: Eintrag 1 hat keinen Dateinamen"},
      {"a checksum that does not match",
       {misnamed},
       "ZIP-Eintrag lesen fehlgeschlagen: Eintrag 1 hat keinen Dateinamen"},
      {"only names outside the folder",
       {stored_entry("../x", "a"), stored_entry("/abs", "b")},
       "ZIP lesen fehlgeschlagen: Das Archiv enthält keinen Eintrag, der entpackt werden kann"},
      {"a Unicode path field", {named}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(target_);
    fs::create_directories(target_);
    write_raw_zip(archive_, c.entries);
    Status s = extract();
    if (*c.error == '\0') {
      ASSERT_TRUE(s) << s.error();
      EXPECT_EQ(read_file(target_ / "real.txt"), "named by its field");
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error);
    EXPECT_EQ(names_in(target_), (std::vector<std::string>{"_download_temp.zip"}));
  }
  // The same deflate64 under a real name fails in its decoder.
  write_raw_zip(archive_, {deflate64_reaching_back("x.bin")});
  Status s = extract();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("ZIP-Eintrag lesen fehlgeschlagen: ")) << s.error();
}

}  // namespace
}  // namespace murvek
