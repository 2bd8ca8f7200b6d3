/*
 * Checks ZIP unpacking end to end and the deflate64 decoder on its own. The decoder tests build
 * bit streams by hand and feed them through run_inflate64, which needs no files. The Extract tests
 * write an archive to archive_, call extract() and then look at three things: the returned Status,
 * the contents of target_, and whether the archive is still there. Success deletes the archive; a
 * failure keeps it and must leave the target as it was. Because archive_ lies inside target_,
 * folder listings after a failure still show it.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <lzma.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>
#include <csignal>
#include <fstream>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/os_error.hpp"
#include "support/temp_dir.hpp"
#include "unit/zip_fixtures.hpp"
#include "unzip/extract.hpp"
#include "unzip/inflate64.hpp"

namespace murvek {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;
using namespace test;
using Extract = ExtractFixture;

// Both halves are built side by side: `stream` holds the compressed bits, `content` the bytes they
// must decode to.
struct Deflate64Sample {
  std::string stream;
  std::string content;
};

// A dynamic-tree block (zlib, literals only), a stored block, then a fixed-tree block with
// matches only deflate64 has: 40,000 bytes back and up to 65,538 long. Enough output to make
// the decoder slide its window several times.
Deflate64Sample deflate64_sample() {
  // 49,152 pseudo-random letters from a fixed seed, so every run gives the same stream. The
  // matches further down reach back 40,000 and 60,000 bytes and need this much output before them.
  std::string head;
  std::uint32_t x = 7;
  for (int i = 0; i < 48 * 1024; ++i) {
    x = x * 1103515245u + 12345u;
    head += static_cast<char>('a' + (x >> 24) % 26);
  }
  z_stream z{};
  // Negative window bits give raw deflate without a zlib header. Z_HUFFMAN_ONLY emits no matches,
  // which matters because length code 285 means something else in deflate64; a block of literals
  // reads the same in both formats.
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_HUFFMAN_ONLY);
  // The spare 64 bytes leave room for the flush marker, so that a single deflate call can write
  // everything.
  std::string zbytes(deflateBound(&z, head.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(head.data());
  z.avail_in = static_cast<uInt>(head.size());
  z.next_out = reinterpret_cast<Bytef*>(zbytes.data());
  z.avail_out = static_cast<uInt>(zbytes.size());
  // A sync flush ends on a byte boundary without setting the final-block bit, so more blocks can
  // follow. Z_FINISH would end the stream here.
  deflate(&z, Z_SYNC_FLUSH);
  zbytes.resize(z.total_out);
  deflateEnd(&z);

  BitWriter w;
  w.bytes(zbytes);
  std::string content = head;
  const std::string stored = "stored bytes";
  // Not the final block, type 0 (stored). A stored block's length field starts on a byte boundary,
  // hence the align after the three header bits.
  w.bits(0, 1);
  w.bits(0, 2);
  w.align();
  w.bits(static_cast<std::uint32_t>(stored.size()), 16);
  // The length is followed by its one's complement as a check: 12 is 0x000c, so this is 0xfff3.
  w.bits(static_cast<std::uint32_t>(~stored.size() & 0xffff), 16);
  w.bytes(stored);
  content += stored;

  // The final-block bit is set here, then type 1, the fixed tree.
  w.bits(1, 1);
  w.bits(1, 2);
  auto match = [&](unsigned length, unsigned distance) {
    // Copies byte by byte because a match may overlap its own output: with length 65538 and
    // distance 40000, everything after the first 40,000 bytes repeats bytes this same match has
    // just appended.
    for (unsigned i = 0; i < length; ++i) content += content[content.size() - distance];
  };
  // Before the first match there are 49,152 + 12 = 49,164 bytes, enough for a distance of 40,000.
  // After the last of these matches the content is 445,392 bytes long.
  for (unsigned length : {3000u, 65538u, 65538u, 65538u, 65538u, 65538u, 65538u}) {
    // In deflate64, code 285 is base length 3 plus 16 extra bits, so 3000 is sent as 2997 and
    // 65538 as 65535, the largest value that fits. Plain deflate gives this code the fixed length
    // 258.
    w.fixed(285);
    w.bits(length - 3, 16);
    w.code(30, 5);
    // Distance code 30 starts at 32769 and takes 14 extra bits; 40000 is sent as 7231. Plain
    // deflate has no distance codes 30 and 31.
    w.bits(40000 - 32769, 14);
    match(length, 40000);
  }
  w.fixed(264);  // length 10
  w.code(31, 5);
  // Code 31 starts at 49153, so 60000 is sent as 10847. Length code 264 has no extra bits.
  w.bits(60000 - 49153, 14);
  match(10, 60000);
  w.fixed('Z');
  content += 'Z';
  // Symbol 256 ends the block, and with it the stream, since this block was marked final.
  w.fixed(256);
  return {w.take(), content};
}

struct Decoded {
  Inflate64Outcome outcome;
  std::string out;
};

// Runs the decoder over memory. `out` keeps whatever was emitted, also when the outcome is an
// error.
Decoded run_inflate64(const std::string& stream) {
  std::size_t pos = 0;
  Decoded d;
  Inflate64Result r = inflate64(
      [&](std::uint8_t* data, std::size_t size) {
        // At most 1000 bytes per call, so the decoder has to refill in the middle of codes and
        // blocks. Once the stream is used up this gives 0, which tells the decoder that the input
        // has ended.
        std::size_t n = std::min<std::size_t>({size, stream.size() - pos, 1000});
        std::memcpy(data, stream.data() + pos, n);
        pos += n;
        return static_cast<std::ptrdiff_t>(n);
      },
      [&](const std::uint8_t* data, std::size_t size) {
        d.out.append(reinterpret_cast<const char*>(data), size);
        return true;
      });
  d.outcome = r.outcome;
  return d;
}

TEST(Inflate64, DecodesLongMatchesAndEveryBlockType) {
  Deflate64Sample sample = deflate64_sample();
  Decoded d = run_inflate64(sample.stream);
  EXPECT_EQ(d.outcome, Inflate64Outcome::done);
  EXPECT_EQ(d.out.size(), sample.content.size());
  // A plain comparison, since EXPECT_EQ would print two strings of about 445 KB on a mismatch.
  EXPECT_TRUE(d.out == sample.content);
}

TEST(Inflate64, RejectsBrokenStreams) {
  BitWriter too_far;
  too_far.bits(1, 1);
  too_far.bits(1, 2);
  too_far.fixed('a');
  too_far.fixed(257);
  too_far.code(1, 5);  // distance 2 with one byte written
  too_far.fixed(256);
  BitWriter bad_type;
  bad_type.bits(1, 1);
  // Block type 3 is reserved in the format, so the header alone must be refused.
  bad_type.bits(3, 2);
  std::string full = deflate64_sample().stream;
  // The last two cases have no invalid code in them: input that ends before a final block is
  // complete counts as corrupt, and so does input without a single byte.
  struct Case {
    const char* what;
    std::string stream;
  } cases[] = {
      {"distance before the start", too_far.take()},
      {"block type 3", bad_type.take()},
      {"cut short", full.substr(0, full.size() / 2)},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_inflate64(c.stream).outcome, Inflate64Outcome::corrupt) << c.what;
  }
}

// The names directly inside `folder`.
std::vector<std::string> top_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  return names;
}

TEST_F(Extract, EveryCompressionMethodUnpacks) {
  const std::string content = payload();
  const std::string name = "data/payload.bin";
  // Wraps data that is already compressed in a ZIP entry, with the CRC and size of the plain
  // content. The returned closure owns a copy of the entry because it runs later, in the loop.
  auto raw = [&](std::uint16_t method, std::string data, std::uint16_t flags = 0) {
    RawEntry e{name, method, std::move(data), crc_of(content), content.size(), flags};
    return [e](const fs::path& p) { write_raw_zip(p, {e}); };
  };
  auto libzip = [&](zip_int32_t method) {
    return [=](const fs::path& p) { write_libzip(p, {{name, content, method}}); };
  };
  Deflate64Sample d64 = deflate64_sample();
  RawEntry d64_entry{name, 9, d64.stream, crc_of(d64.content), d64.content.size()};
  // For LZMA, flag bit 1 says whether the stream has an end marker. The four LZMA cases combine
  // flag and marker in each way, and the content must come out right even where the two disagree.
  struct Case {
    const char* method;
    std::function<void(const fs::path&)> write;
    std::string expected;
  } cases[] = {
      {"stored", libzip(ZIP_CM_STORE), content},
      {"deflate", libzip(ZIP_CM_DEFLATE), content},
      {"bzip2", libzip(ZIP_CM_BZIP2), content},
      {"xz", raw(95, xz_stream(content)), content},
      {"zstd", raw(93, zstd_frame(content)), content},
      {"lzma, end marker", raw(14, zip_lzma(content), 1 << 1), content},
      {"lzma, size only", raw(14, zip_lzma(content)), content},
      {"lzma, no end marker", raw(14, zip_lzma_without_end_marker(content)), content},
      {"lzma, no end marker, flag claims one", raw(14, zip_lzma_without_end_marker(content), 2),
       content},
      {"deflate64", [&](const fs::path& p) { write_raw_zip(p, {d64_entry}); }, d64.content},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // The archive is gone after each success, so every case writes its own. All cases unpack to
    // the same path, each replacing the file of the one before.
    c.write(archive_);
    Status s = extract();
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(read_file(target_ / name) == c.expected);
    EXPECT_FALSE(fs::exists(archive_)) << "temporary archive left behind";
  }
}

TEST_F(Extract, UnusableNamesAreSkippedAndTheRestUnpacked) {
  const std::string absolute = (outside_ / "absolute.txt").string();
  // The NUL name needs its explicit length of 12, or the string would stop after "nul".
  // "sub/../../outside" starts harmlessly but climbs one level above the target.
  // "kept/./inner/../stays.txt" stays inside and ends up as kept/stays.txt.
  write_raw_zip(archive_, {
                              stored_entry("../outside/climb.txt", "x"),
                              stored_entry(absolute, "x"),
                              stored_entry(std::string("nul\0name.txt", 12), "x"),
                              stored_entry("sub/../../outside/deep.txt", "x"),
                              stored_entry("first.txt", "1"),
                              stored_entry("kept/./inner/../stays.txt", "2"),
                              stored_entry("folder/", ""),
                              stored_entry("backslash\\", ""),
                          });
  Status s = extract();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(read_file(target_ / "first.txt"), "1");
  EXPECT_EQ(read_file(target_ / "kept/stays.txt"), "2");
  // Passing through "inner" and back out still creates that folder.
  EXPECT_TRUE(fs::is_directory(target_ / "kept/inner"));
  EXPECT_TRUE(fs::is_directory(target_ / "folder"));
  // A trailing backslash marks a folder, yet the backslash stays part of its name.
  EXPECT_TRUE(fs::is_directory(target_ / "backslash\\"));
  // A NUL name must be neither altered nor cut at the NUL; both forms are checked.
  EXPECT_FALSE(fs::exists(target_ / "nul name.txt"));
  EXPECT_FALSE(fs::exists(target_ / "nul"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(target_)) names.push_back(e.path().filename());
  // Directory iteration has no defined order. The exact list also proves that the skipped
  // "sub/../.." entry left no "sub" folder and that the archive is gone.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"backslash\\", "first.txt", "folder", "kept"}));
}

TEST_F(Extract, RecordedModesAreApplied) {
  // The high byte of made_by is the host system, and for Unix the upper 16 bits of the attributes
  // hold the mode. Setuid is dropped: 0104755 becomes 0755. A Unix entry without permission bits
  // falls back to 0644, even with the DOS read-only bit set as in 0x21. For a DOS host that bit
  // decides between 0444 and 0664. For another host the Unix mode is ignored.
  struct Case {
    const char* name;
    std::uint16_t made_by;
    std::uint32_t attributes;
    unsigned mode;
  } cases[] = {
      {"unix-exec", kUnixHost, 0100755u << 16, 0755},
      {"unix-private", kUnixHost, 0100600u << 16, 0600},
      {"unix-setuid", kUnixHost, 0104755u << 16, 0755},
      {"unix-dos-bits-only", kUnixHost, 0x20, 0644},
      {"unix-type-no-bits", kUnixHost, 0100000u << 16 | 0x21, 0644},
      {"no-mode", kUnixHost, 0, 0644},
      {"dos-plain", kDosHost, 0x20, 0664},
      {"dos-readonly", kDosHost, 0x21, 0444},
      {"other-host", 10 << 8 | 20, 0100755u << 16, 0644},
  };
  std::vector<RawEntry> entries;
  for (const Case& c : cases) {
    entries.push_back(stored_entry(c.name, "content"));
    entries.back().made_by = c.made_by;
    entries.back().attributes = c.attributes;
  }
  write_raw_zip(archive_, entries);
  Status s = extract();
  ASSERT_TRUE(s) << s.error();
  for (const Case& c : cases) EXPECT_EQ(mode_of(target_ / c.name), c.mode) << c.name;
}

TEST_F(Extract, ArchiveFailuresNameTheirStep) {
  // Opening and reading are separate steps with separate messages. A file of zero bytes is not an
  // archive, unlike a valid archive without entries, which succeeds in the next test.
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string message;
  } cases[] = {
      {"missing", [] {}, "ZIP öffnen fehlgeschlagen: No such file or directory (os error 2)"},
      {"garbage", [&] { write_file(archive_, std::string(4096, 'g')); },
       "ZIP lesen fehlgeschlagen: Not a zip archive"},
      {"zero bytes", [&] { write_file(archive_, ""); },
       "ZIP lesen fehlgeschlagen: Not a zip archive"},
  };
  for (const Case& c : cases) {
    // A failed extraction keeps its archive, so the one from the previous case has to go first.
    fs::remove(archive_);
    c.prepare();
    Status s = extract();
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error(), c.message) << c.what;
  }
}

TEST_F(Extract, EmptyArchiveSucceedsAndIsDeleted) {
  write_raw_zip(archive_, {});
  Status s = extract();
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(fs::exists(archive_));
  // The archive was inside this folder too, so an empty folder means that neither it nor any
  // staging data is left.
  EXPECT_TRUE(fs::is_empty(target_));
}

// Nothing of a failed archive reaches the folder: its earlier entries were only staged.
TEST_F(Extract, EntryFailuresLeaveTheFolderAsItWas) {
  const std::string content = payload();
  // One flipped bit: the data still decodes completely and only the checksum comparison can fail.
  const std::uint32_t wrong = crc_of(content) ^ 1;
  auto bad_crc = [&](std::uint16_t method, std::string data) {
    RawEntry e{"broken.bin", method, std::move(data), wrong, content.size()};
    return [=, this] { write_raw_zip(archive_, {stored_entry("before.txt", "b"), e}); };
  };
  // Records the correct CRC and size, so the error has to come from the decoder. As in bad_crc, a
  // good entry comes first, to show that it does not reach the folder either.
  auto corrupt = [&](std::uint16_t method, std::string data) {
    RawEntry e{"broken.bin", method, std::move(data), crc_of(content), content.size()};
    return [=, this] { write_raw_zip(archive_, {stored_entry("before.txt", "b"), e}); };
  };
  std::string bz;
  {
    // bzip2's worst case is one percent plus 600 bytes above the input, so the buffer holds the
    // compressed data in one read. It is cut to the real length afterwards.
    unsigned int len = static_cast<unsigned int>(content.size() + content.size() / 100 + 600);
    bz.resize(len);
    std::string tmp = archive_.string() + ".bz";
    write_libzip(tmp, {{"x", content, ZIP_CM_BZIP2}});
    // Take libzip's bzip2 bytes out of its own archive.
    int err = 0;
    zip_t* za = zip_open(tmp.c_str(), ZIP_RDONLY, &err);
    // ZIP_FL_COMPRESSED returns the entry's bytes as stored, without decompressing them.
    zip_file_t* zf = zip_fopen_index(za, 0, ZIP_FL_COMPRESSED);
    zip_int64_t n = zip_fread(zf, bz.data(), bz.size());
    bz.resize(static_cast<std::size_t>(n));
    zip_fclose(zf);
    zip_discard(za);
    fs::remove(tmp);
  }
  std::string deflated = raw_deflate(content);
  std::string zstd = zstd_frame(content);
  const std::string kRead = "ZIP-Eintrag lesen fehlgeschlagen: ";
  struct Case {
    const char* what;
    std::function<void()> write;
    std::string message;
  } cases[] = {
      {"stored, wrong crc", bad_crc(0, content), kRead + "CRC error"},
      {"deflate, wrong crc", bad_crc(8, deflated), kRead + "CRC error"},
      {"zstd, wrong crc", bad_crc(93, zstd), kRead + "CRC error"},
      {"bzip2, wrong crc", bad_crc(12, bz), kRead + "CRC error"},
      {"deflate, cut short", corrupt(8, deflated.substr(0, deflated.size() / 2)),
       kRead + "Compressed data invalid"},
      {"zstd, garbage", corrupt(93, std::string(1000, 'z')), kRead + "Compressed data invalid"},
      {"xz, garbage", corrupt(95, std::string(1000, 'x')), kRead + "Compressed data invalid"},
      {"lzma, cut short", corrupt(14, zip_lzma(content).substr(0, 5000)),
       kRead + "Compressed data invalid"},
      {"deflate, longer than recorded",
       [&, this] {
         // The recorded size is one byte short while data and CRC are right. The surplus output is
         // reported as invalid data, not as a CRC error.
         RawEntry e{"broken.bin", 8, deflated, crc_of(content), content.size() - 1};
         write_raw_zip(archive_, {stored_entry("before.txt", "b"), e});
       },
       kRead + "Compressed data invalid"},
      {"unknown method", corrupt(98, "junk"), kRead + "Compression method not supported"},
      {"encrypted",
       [&, this] {
         write_libzip(archive_, {{"before.txt", "b"}, {"broken.bin", content, 8, {}, true}});
       },
       kRead + "No password provided"},
      {"folder in the way",
       [&, this] {
         // A folder already has the entry's name, so this failure comes from the target folder and
         // not from the archive.
         fs::create_directories(target_ / "broken.bin");
         write_raw_zip(archive_, {stored_entry("before.txt", "b"), stored_entry("broken.bin", "")});
       },
       "Datei erstellen fehlgeschlagen: broken.bin: Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the target also removes the previous case's archive, so c.write() has to come after
    // this. The old before.txt shows whether a failed archive replaced anything.
    fs::remove_all(target_);
    fs::create_directories(target_);
    write_file(target_ / "before.txt", "old");
    c.write();
    Status s = extract();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.message);
    EXPECT_EQ(read_file(target_ / "before.txt"), "old");
    EXPECT_FALSE(fs::exists(target_ / "_download_staging"));
    EXPECT_FALSE(fs::exists(target_ / "_install_incomplete"));
    EXPECT_TRUE(fs::exists(archive_)) << "temporary archive must stay after a failure";
  }
}

TEST_F(Extract, OverwritesAnInstallAndKeepsOtherFiles) {
  // The old text is longer than the new one, so a file overwritten without being cut would keep a
  // tail of it.
  write_file(target_ / "version.txt", "0.9.0 with a much longer old text");
  fs::create_directories(target_ / "saves");
  write_file(target_ / "saves/slot1.sav", "progress");
  write_libzip(archive_, {{"version.txt", "1.0.0", ZIP_CM_DEFLATE},
                          {"MurvekLite.x86_64", "#!/bin/sh\n", ZIP_CM_DEFLATE, 0100755}});
  Status s = extract();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(read_file(target_ / "version.txt"), "1.0.0");
  EXPECT_EQ(read_file(target_ / "saves/slot1.sav"), "progress");
  EXPECT_EQ(mode_of(target_ / "MurvekLite.x86_64"), 0755u);
}

TEST_F(Extract, CreatesAMissingTargetFolder) {
  // This archive lies outside the target, and two folder levels are missing, so extract_archive is
  // called directly with its own paths.
  fs::path archive = dir_ / "elsewhere.zip";
  write_libzip(archive, {{"a/b.txt", "b"}});
  fs::path target = dir_ / "new/folder";
  Status s = extract_archive(archive, target);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(read_file(target / "a/b.txt"), "b");
}

TEST_F(Extract, NeverWritesThroughSymbolicLinks) {
  write_file(outside_ / "victim.txt", "untouched");
  // The link sits where an entry wants to write. It must be replaced by a regular file; opening it
  // for writing would change victim.txt instead.
  fs::create_symlink(outside_ / "victim.txt", target_ / "linked_file.txt");
  // 0120777 is the Unix mode of a symbolic link, whose stored content is the path it points to.
  write_raw_zip(archive_, {stored_entry("linked_file.txt", "new content"),
                           stored_entry("link_entry", "../outside/victim.txt", 0120777u << 16)});
  Status s = extract();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(read_file(outside_ / "victim.txt"), "untouched");
  EXPECT_FALSE(fs::is_symlink(target_ / "linked_file.txt"));
  EXPECT_EQ(read_file(target_ / "linked_file.txt"), "new content");
  // A link entry comes out as a plain file holding the link's text.
  EXPECT_FALSE(fs::is_symlink(target_ / "link_entry"));
  EXPECT_EQ(read_file(target_ / "link_entry"), "../outside/victim.txt");
  fs::remove(outside_ / "victim.txt");

  // Here the link is a folder on the way to the entry. It is not replaced; the whole extraction
  // fails with ELOOP rather than following it.
  fs::create_directory_symlink(outside_, target_ / "linked_dir");
  write_raw_zip(archive_,
                {stored_entry("linked_dir/made/", ""), stored_entry("linked_dir/evil.txt", "x")});
  s = extract();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(),
            "Datei erstellen fehlgeschlagen: linked_dir: Too many levels of symbolic links (os "
            "error 40)");
}

TEST_F(Extract, ManyEntriesComeOutAsIfUnpackedInOrder) {
  auto many = [](int count) {
    std::vector<RawEntry> entries;
    for (int i = 0; i < count; ++i) {
      // Each file has its own length, 1000 + 37 per index, so contents that end up under the wrong
      // name show by size alone: file10 must have 1370 bytes.
      std::string content = std::string(1000 + i * 37, static_cast<char>('a' + i % 26));
      entries.push_back({"dir" + std::to_string(i % 5) + "/file" + std::to_string(i), 8,
                         raw_deflate(content), crc_of(content), content.size()});
    }
    return entries;
  };
  std::vector<RawEntry> plain = many(64);
  // The comma operator finishes writing the archive before extract() starts.
  Status s = (write_raw_zip(archive_, plain), extract());
  ASSERT_TRUE(s) << s.error();
  for (int i = 0; i < 64; ++i) {
    std::string name = "dir" + std::to_string(i % 5) + "/file" + std::to_string(i);
    EXPECT_EQ(read_file(target_ / name).size(), 1000u + i * 37) << name;
  }

  // The same path twice: the later entry wins.
  std::vector<RawEntry> twice = many(64);
  // Entry 10 is already dir0/file10, and the "./" makes this the same path only after the name is
  // resolved, so comparing the raw names would miss the duplicate.
  twice[50] = stored_entry("dir0/./file10", "later");
  s = (write_raw_zip(archive_, twice), extract());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(read_file(target_ / "dir0/file10"), "later");

  // A failure in the middle is the one reported, and nothing of the archive reaches the folder.
  fs::remove_all(target_);
  fs::create_directories(target_);
  std::vector<RawEntry> broken = many(64);
  // Two neighbours fail, so both errors may occur at about the same time; still a single message
  // comes out.
  broken[40].crc ^= 1;
  broken[41].crc ^= 1;
  s = (write_raw_zip(archive_, broken), extract());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "ZIP-Eintrag lesen fehlgeschlagen: CRC error");
  // None of dir0 to dir4 may appear, although the 40 entries before the first broken one are good.
  EXPECT_EQ(top_names(target_), std::vector<std::string>{archive_.filename()});
}

}  // namespace
}  // namespace murvek

namespace murvek {
namespace {

// A write that the file system refuses part-way (here: the file size limit, which binds root
// too) names the write step and leaves the archive; the folder gets none of the entries.
TEST_F(Extract, AFailedWriteNamesTheWriteStep) {
  // Repeated bytes compress to far less than the 64 KB limit set below, but unpack to four times
  // that limit.
  const std::string big(256 * 1024, 'x');
  write_libzip(archive_, {{"first.txt", "erst"}, {"big.bin", big, ZIP_CM_DEFLATE}});

  // By default SIGXFSZ ends the process. With the signal ignored, the write fails with EFBIG
  // instead and the code under test can report it.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Only the soft limit is lowered. The hard limit stays, so an unprivileged process can raise the
  // soft one again afterwards.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Status s = extract();
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  // Checked only after limit and handler are restored: a failing ASSERT returns at once and would
  // leave both in place for later tests.
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Datei schreiben fehlgeschlagen: " + os_error_text(EFBIG));
  EXPECT_EQ(top_names(target_), std::vector<std::string>{archive_.filename()});
}

}  // namespace
}  // namespace murvek

namespace murvek {
namespace {

using namespace test;
using Extract = ExtractFixture;

// Lists files and folders at every depth, relative to `folder`, and sorted because iteration order
// is not defined.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    names.push_back(fs::relative(e.path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A name that cannot be unpacked is skipped before its entry is read, so neither a damaged nor
// an encrypted entry nor one of an unknown method stops the rest.
TEST_F(Extract, UnusableNamesAreSkippedBeforeTheEntryIsRead) {
  // Each of the three bad entries would fail if it were read: flag bit 0 marks encryption, method
  // 98 is not supported, and the bits of "\xff\xff" start a deflate block of reserved type 3. They
  // come before good.txt, so stopping at any of them would lose it.
  RawEntry encrypted = stored_entry("../outside/secret.txt", "x");
  encrypted.flags = 1;
  RawEntry unknown_method{"/abs.txt", 98, "junk", 0, 4};
  RawEntry no_data{"../../x", 8, "\xff\xff", 0, 10};
  write_raw_zip(archive_, {no_data, encrypted, unknown_method, stored_entry("good.txt", "g")});
  Status s = extract();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(names_in(target_), (std::vector<std::string>{"good.txt"}));
}

// bsdtar and 7-Zip make folders of entries marked as such only by their attributes.
TEST_F(Extract, FoldersMarkedOnlyByTheirAttributes) {
  // 0x10 is the DOS folder bit and 0x20 the archive bit. Neither folder name ends in a slash, so
  // the attributes are the only hint.
  RawEntry dos_folder = stored_entry("dosdir", "", 0x10);
  dos_folder.made_by = kDosHost;
  RawEntry dos_file = stored_entry("dosdir/inner.txt", "d", 0x20);
  dos_file.made_by = kDosHost;
  // 040755 is the Unix mode of a folder. The entry "regular" sets the DOS folder bit as well, but
  // its Unix type says regular file, and that wins.
  write_raw_zip(archive_, {stored_entry("unixdir", "", 040755u << 16 | 0x10),
                           stored_entry("unixdir/inner.txt", "u"), dos_folder, dos_file,
                           stored_entry("regular", "r", 0100644u << 16 | 0x10)});
  Status s = extract();
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(fs::is_directory(target_ / "unixdir"));
  EXPECT_EQ(read_file(target_ / "unixdir/inner.txt"), "u");
  EXPECT_TRUE(fs::is_directory(target_ / "dosdir"));
  EXPECT_EQ(read_file(target_ / "dosdir/inner.txt"), "d");
  EXPECT_EQ(read_file(target_ / "regular"), "r");
}

// The NUL check reads the central directory wherever it is, also with bytes after its end.
TEST_F(Extract, NulNamesAreSkippedWithBytesAfterTheEnd) {
  // The explicit length 9 keeps the NUL in the name; read as a C string it would look like an
  // ordinary "evil". The 100 extra bytes mean that the end record is not at the very end of the
  // file.
  write_raw_zip(archive_,
                {stored_entry(std::string("evil\0.txt", 9), "x"), stored_entry("ok.txt", "o")},
                std::string(100, '\x01'));
  Status s = extract();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(names_in(target_), (std::vector<std::string>{"ok.txt"}));
}

// Entries sharing compressed bytes are how a few kilobytes become gigabytes; they are refused
// before anything is written, as Info-ZIP unzip refuses them.
TEST_F(Extract, EntriesSharingTheirDataAreRefused) {
  // One MiB of zeros deflates to about a kilobyte. A hundred entries pointing at it would unpack
  // to 100 MiB.
  const std::string zeros(1 << 20, '\0');
  RawEntry first{"f0", 8, raw_deflate(zeros), crc_of(zeros), zeros.size()};
  std::vector<RawEntry> plain{first};
  for (int i = 1; i < 100; ++i) {
    RawEntry e = first;
    e.name = "f" + std::to_string(i);
    // The copies have no local entry of their own; their directory records all point at f0, the
    // first thing in the file.
    e.offset = 0;
    e.local = false;
    plain.push_back(e);
  }
  // Quoted: the first entry's stored bytes hold the second entry whole, header and all.
  RawEntry inner = stored_entry("b.bin", zeros.substr(0, 4096));
  // A local header is 30 bytes plus the name, and "a.bin" has 5 characters, so the data of a.bin
  // starts at byte 35. That is where the header of b.bin lies, inside that data.
  inner.offset = 30 + 5;
  inner.local = false;
  std::vector<RawEntry> quoted{stored_entry("a.bin", local_entry(inner)), inner,
                               stored_entry("c.txt", "c")};
  for (const auto& entries : {plain, quoted}) {
    write_raw_zip(archive_, entries);
    Status s = extract();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().starts_with("ZIP lesen fehlgeschlagen: Die Einträge ")) << s.error();
    // Only the archive is left, so the refusal leaves no staging folder behind.
    EXPECT_EQ(names_in(target_), (std::vector<std::string>{"_download_temp.zip"}));
  }
}

// 100 KB of empty blocks, then one byte: each block used to rebuild full-size tables.
TEST(Inflate64, ManyEmptyFixedBlocks) {
  BitWriter w;
  // An empty fixed block takes 10 bits: one final bit, two type bits and the 7-bit end code.
  // 80,000 of them make exactly 100,000 bytes, and the last block takes the stream past that.
  for (int i = 0; i < 80000; ++i) {
    w.bits(0, 1);
    w.bits(1, 2);
    w.fixed(256);
  }
  w.bits(1, 1);
  w.bits(1, 2);
  w.fixed('k');
  w.fixed(256);
  std::string stream = w.take();
  ASSERT_GT(stream.size(), 100000u);
  Decoded d = run_inflate64(stream);
  EXPECT_EQ(d.outcome, Inflate64Outcome::done);
  EXPECT_EQ(d.out, "k");
}

// The range coder's last bytes can decode to one byte past the recorded size (these lengths do
// with liblzma's encoder); with no end marker the recorded size is where the stream ends.
TEST_F(Extract, LzmaWithoutEndMarkerStopsAtTheRecordedSize) {
  std::vector<RawEntry> entries;
  for (std::size_t length : {10u, 104u, 118u, 196u, 202u, 3000u}) {
    std::string content;
    // Builds whole lines until there is enough text, then cuts to the exact length, which may fall
    // in the middle of a line.
    for (int i = 0; content.size() < length; ++i) content += "entry " + std::to_string(i) + "\n";
    content.resize(length);
    entries.push_back({"lzma-" + std::to_string(length) + ".txt", 14,
                       zip_lzma_without_end_marker(content), crc_of(content), content.size()});
  }
  write_raw_zip(archive_, entries);
  Status s = extract();
  ASSERT_TRUE(s) << s.error();
  for (const RawEntry& e : entries) EXPECT_EQ(fs::file_size(target_ / e.name), e.size) << e.name;
}

// Runs `body` in a child whose address space may grow by `extra` bytes at most; its result.
bool within_address_space(std::size_t extra, const std::function<bool()>& body) {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  // The first field of statm is the current address space in pages. With 10,000 pages of 4096
  // bytes and 64 MiB extra, the limit is 40,960,000 + 67,108,864 = 108,068,864 bytes.
  rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + extra;
  // The limit is set in a child so that it cannot affect the test process. Only the exit status
  // comes back: files the body changes stay changed, but its changes to variables are lost.
  pid_t pid = ::fork();
  if (pid == 0) {
    rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_AS, &rl);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal, for example after an allocation failure that aborts, counts as
  // false too.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// A header may claim a 4 GiB dictionary; a few kilobytes of content never need one, and
// decoding must not reserve it.
TEST_F(Extract, HugeDictionariesCostOnlyWhatTheContentNeeds) {
  if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer reserves far more address space";
  std::string content;
  for (int i = 0; content.size() < 3000; ++i) content += "entry " + std::to_string(i) + "\n";
  // The headers claim far more dictionary than the content of about 3000 bytes needs. Flag 2
  // announces the end marker that this LZMA stream has.
  RawEntry lzma{
      "lzma.txt",     14, with_lzma_dictionary(zip_lzma(content), 0xffffffffu), crc_of(content),
      content.size(), 2};
  RawEntry xz{"xz.txt", 95, with_largest_xz_dictionary(xz_stream(content)), crc_of(content),
              content.size()};
  for (const RawEntry& e : {lzma, xz}) {
    SCOPED_TRACE(e.name);
    write_raw_zip(archive_, {e});
    // 64 MiB is a small fraction of the claimed dictionary, so reserving it would fail. The
    // contents are compared inside the child, which returns a single bool.
    EXPECT_TRUE(within_address_space(64u << 20, [&] {
      Status s = extract();
      return s && read_file(target_ / e.name) == content;
    }));
  }
  // Enough entries for several workers, each decoding one of them at the same time.
  std::vector<RawEntry> many;
  for (int i = 0; i < 16; ++i) {
    // Even numbers are xz and odd ones lzma, so both decoders run side by side and all 16 entries
    // share the same 64 MiB, thread stacks included.
    many.push_back(i % 2 ? lzma : xz);
    many.back().name = std::to_string(i) + ".txt";
  }
  write_raw_zip(archive_, many);
  EXPECT_TRUE(within_address_space(64u << 20, [&] {
    Status s = extract();
    return s && read_file(target_ / "15.txt") == content;
  }));
}

}  // namespace
}  // namespace murvek
