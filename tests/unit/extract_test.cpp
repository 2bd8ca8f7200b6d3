#include <gtest/gtest.h>
#include <sys/resource.h>

#include <lzma.h>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>
#include <csignal>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/os_error.hpp"
#include "install/extract.hpp"
#include "install/inflate64.hpp"
#include "support/temp_dir.hpp"

namespace murvek {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

constexpr std::uint16_t kUnixHost = 3 << 8 | 20;
constexpr std::uint16_t kDosHost = 0 << 8 | 20;

std::uint32_t crc_of(const std::string& s) {
  return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

// Larger than one copy buffer; part text, part noise.
std::string payload() {
  std::string s;
  for (int i = 0; s.size() < 200 * 1024; ++i) s += "line " + std::to_string(i) + " of the game\n";
  std::uint32_t x = 12345;
  for (int i = 0; i < 200 * 1024; ++i) {
    x = x * 1103515245u + 12345u;
    s += static_cast<char>(x >> 24);
  }
  return s;
}

// A zip written byte by byte, for what libzip will not write: other methods, odd names,
// chosen hosts and attributes, wrong checksums.
struct RawEntry {
  std::string name;
  std::uint16_t method = 0;
  std::string data;  // as stored in the archive
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::uint16_t flags = 0;
  std::uint16_t made_by = kUnixHost;
  std::uint32_t attributes = 0;
};

RawEntry stored_entry(std::string name, std::string content, std::uint32_t attributes = 0) {
  RawEntry e{std::move(name), 0, content, crc_of(content), content.size()};
  e.attributes = attributes;
  return e;
}

void put16(std::string& o, unsigned v) {
  o += static_cast<char>(v & 0xff);
  o += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& o, std::uint32_t v) {
  put16(o, v & 0xffff);
  put16(o, v >> 16);
}

void write_raw_zip(const fs::path& path, const std::vector<RawEntry>& entries) {
  std::string out;
  std::string dir;
  for (const RawEntry& e : entries) {
    std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    auto common = [&](std::string& o) {
      put16(o, 20);
      put16(o, e.flags);
      put16(o, e.method);
      put16(o, 0);
      put16(o, 0x21);
      put32(o, e.crc);
      put32(o, static_cast<std::uint32_t>(e.data.size()));
      put32(o, static_cast<std::uint32_t>(e.size));
      put16(o, static_cast<unsigned>(e.name.size()));
      put16(o, 0);
    };
    put32(out, 0x04034b50);
    common(out);
    out += e.name + e.data;
    put32(dir, 0x02014b50);
    put16(dir, e.made_by);
    common(dir);
    put16(dir, 0);
    put16(dir, 0);
    put16(dir, 0);
    put32(dir, e.attributes);
    put32(dir, offset);
    dir += e.name;
  }
  std::uint32_t dir_offset = static_cast<std::uint32_t>(out.size());
  out += dir;
  put32(out, 0x06054b50);
  put32(out, 0);
  put16(out, static_cast<unsigned>(entries.size()));
  put16(out, static_cast<unsigned>(entries.size()));
  put32(out, static_cast<std::uint32_t>(dir.size()));
  put32(out, dir_offset);
  put16(out, 0);
  write_file(path, out);
}

// Entries written by libzip itself.
struct LibzipEntry {
  std::string name;
  std::string content;
  zip_int32_t method = ZIP_CM_STORE;
  std::optional<std::uint32_t> unix_mode = std::nullopt;
  bool encrypted = false;
};

void write_libzip(const fs::path& path, const std::vector<LibzipEntry>& entries) {
  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(za, nullptr);
  for (const LibzipEntry& e : entries) {
    zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
    zip_int64_t i = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(i, 0) << zip_strerror(za);
    auto index = static_cast<zip_uint64_t>(i);
    ASSERT_EQ(zip_set_file_compression(za, index, e.method, 0), 0);
    if (e.unix_mode) {
      zip_file_set_external_attributes(za, index, 0, ZIP_OPSYS_UNIX, *e.unix_mode << 16);
    }
    if (e.encrypted) {
      ASSERT_EQ(zip_file_set_encryption(za, index, ZIP_EM_AES_256, "secret"), 0);
    }
  }
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

std::string raw_deflate(const std::string& s) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, s.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string zstd_frame(const std::string& s) {
  std::string out(ZSTD_compressBound(s.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), s.data(), s.size(), 3));
  return out;
}

std::string xz_stream(const std::string& s) {
  std::string out(lzma_stream_buffer_bound(s.size()), '\0');
  std::size_t pos = 0;
  lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr,
                          reinterpret_cast<const std::uint8_t*>(s.data()), s.size(),
                          reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size());
  out.resize(pos);
  return out;
}

// Zip's LZMA layout: version, properties size, properties, raw LZMA1 (with an end marker).
std::string zip_lzma(const std::string& s) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 6);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::uint8_t props[5];
  lzma_properties_encode(&filters[0], props);
  lzma_stream strm = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_raw_encoder(&strm, filters), LZMA_OK);
  std::string out(s.size() + s.size() / 2 + 1024, '\0');
  strm.next_in = reinterpret_cast<const std::uint8_t*>(s.data());
  strm.avail_in = s.size();
  strm.next_out = reinterpret_cast<std::uint8_t*>(out.data());
  strm.avail_out = out.size();
  EXPECT_EQ(lzma_code(&strm, LZMA_FINISH), LZMA_STREAM_END);
  out.resize(strm.total_out);
  lzma_end(&strm);
  return std::string("\x09\x14\x05\x00", 4) + std::string(reinterpret_cast<char*>(props), 5) + out;
}

// Deflate bits, least significant first; Huffman codes go most significant first.
class BitWriter {
 public:
  void bits(std::uint32_t value, unsigned n) {
    for (unsigned i = 0; i < n; ++i) bit((value >> i) & 1);
  }
  void code(std::uint32_t code, unsigned n) {
    for (unsigned i = n; i-- > 0;) bit((code >> i) & 1);
  }
  void bytes(const std::string& s) {
    align();
    out_ += s;
  }
  void align() {
    while (used_ != 0) bit(0);
  }
  // Fixed-tree literal/length symbol.
  void fixed(unsigned sym) {
    if (sym < 144) {
      code(0x30 + sym, 8);
    } else if (sym < 256) {
      code(0x190 + sym - 144, 9);
    } else if (sym < 280) {
      code(sym - 256, 7);
    } else {
      code(0xc0 + sym - 280, 8);
    }
  }
  std::string take() {
    align();
    return out_;
  }

 private:
  void bit(unsigned b) {
    if (used_ == 0) out_ += '\0';
    out_.back() = static_cast<char>(out_.back() | (b << used_));
    used_ = (used_ + 1) % 8;
  }
  std::string out_;
  unsigned used_ = 0;
};

struct Deflate64Sample {
  std::string stream;
  std::string content;
};

// A dynamic-tree block (zlib, literals only), a stored block, then a fixed-tree block with
// matches only deflate64 has: 40,000 bytes back and up to 65,538 long. Enough output to make
// the decoder slide its window several times.
Deflate64Sample deflate64_sample() {
  std::string head;
  std::uint32_t x = 7;
  for (int i = 0; i < 48 * 1024; ++i) {
    x = x * 1103515245u + 12345u;
    head += static_cast<char>('a' + (x >> 24) % 26);
  }
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_HUFFMAN_ONLY);
  std::string zbytes(deflateBound(&z, head.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(head.data());
  z.avail_in = static_cast<uInt>(head.size());
  z.next_out = reinterpret_cast<Bytef*>(zbytes.data());
  z.avail_out = static_cast<uInt>(zbytes.size());
  deflate(&z, Z_SYNC_FLUSH);
  zbytes.resize(z.total_out);
  deflateEnd(&z);

  BitWriter w;
  w.bytes(zbytes);
  std::string content = head;
  const std::string stored = "stored bytes";
  w.bits(0, 1);
  w.bits(0, 2);
  w.align();
  w.bits(static_cast<std::uint32_t>(stored.size()), 16);
  w.bits(static_cast<std::uint32_t>(~stored.size() & 0xffff), 16);
  w.bytes(stored);
  content += stored;

  w.bits(1, 1);
  w.bits(1, 2);
  auto match = [&](unsigned length, unsigned distance) {
    for (unsigned i = 0; i < length; ++i) content += content[content.size() - distance];
  };
  for (unsigned length : {3000u, 65538u, 65538u, 65538u, 65538u, 65538u, 65538u}) {
    w.fixed(285);
    w.bits(length - 3, 16);
    w.code(30, 5);
    w.bits(40000 - 32769, 14);
    match(length, 40000);
  }
  w.fixed(264);  // length 10
  w.code(31, 5);
  w.bits(60000 - 49153, 14);
  match(10, 60000);
  w.fixed('Z');
  content += 'Z';
  w.fixed(256);
  return {w.take(), content};
}

struct Decoded {
  Inflate64Outcome outcome;
  std::string out;
};

Decoded run_inflate64(const std::string& stream) {
  std::size_t pos = 0;
  Decoded d;
  Inflate64Result r = inflate64(
      [&](std::uint8_t* data, std::size_t size) {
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
  bad_type.bits(3, 2);
  std::string full = deflate64_sample().stream;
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

class Extract : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    target_ = dir_ / "game";
    outside_ = dir_ / "outside";
    fs::create_directories(target_);
    fs::create_directories(outside_);
    archive_ = target_ / "_download_temp.zip";
  }
  void TearDown() override {
    ::umask(old_umask_);
    EXPECT_TRUE(fs::is_empty(outside_)) << "something was written outside the target";
  }

  Status extract() { return extract_archive(archive_, target_); }

  static unsigned mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  TempDir dir_;
  fs::path target_;
  fs::path outside_;
  fs::path archive_;
  mode_t old_umask_ = 0;
};

TEST_F(Extract, EveryCompressionMethodUnpacks) {
  const std::string content = payload();
  const std::string name = "data/payload.bin";
  auto raw = [&](std::uint16_t method, std::string data, std::uint16_t flags = 0) {
    RawEntry e{name, method, std::move(data), crc_of(content), content.size(), flags};
    return [e](const fs::path& p) { write_raw_zip(p, {e}); };
  };
  auto libzip = [&](zip_int32_t method) {
    return [=](const fs::path& p) { write_libzip(p, {{name, content, method}}); };
  };
  Deflate64Sample d64 = deflate64_sample();
  RawEntry d64_entry{name, 9, d64.stream, crc_of(d64.content), d64.content.size()};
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
      {"deflate64", [&](const fs::path& p) { write_raw_zip(p, {d64_entry}); }, d64.content},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    c.write(archive_);
    Status s = extract();
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(read_file(target_ / name) == c.expected);
    EXPECT_FALSE(fs::exists(archive_)) << "temporary archive left behind";
  }
}

TEST_F(Extract, UnusableNamesAreSkippedAndTheRestUnpacked) {
  const std::string absolute = (outside_ / "absolute.txt").string();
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
  EXPECT_TRUE(fs::is_directory(target_ / "kept/inner"));
  EXPECT_TRUE(fs::is_directory(target_ / "folder"));
  EXPECT_TRUE(fs::is_directory(target_ / "backslash\\"));
  EXPECT_FALSE(fs::exists(target_ / "nul name.txt"));
  EXPECT_FALSE(fs::exists(target_ / "nul"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(target_)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"backslash\\", "first.txt", "folder", "kept"}));
}

TEST_F(Extract, RecordedModesAreApplied) {
  struct Case {
    const char* name;
    std::uint16_t made_by;
    std::uint32_t attributes;
    unsigned mode;
  } cases[] = {
      {"unix-exec", kUnixHost, 0100755u << 16, 0755},
      {"unix-private", kUnixHost, 0100600u << 16, 0600},
      {"unix-setuid", kUnixHost, 0104755u << 16, 0755},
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
  EXPECT_TRUE(fs::is_empty(target_));
}

TEST_F(Extract, EntryFailuresStopWithEarlierEntriesOnDisk) {
  const std::string content = payload();
  const std::uint32_t wrong = crc_of(content) ^ 1;
  auto bad_crc = [&](std::uint16_t method, std::string data) {
    RawEntry e{"broken.bin", method, std::move(data), wrong, content.size()};
    return [=, this] { write_raw_zip(archive_, {stored_entry("before.txt", "b"), e}); };
  };
  auto corrupt = [&](std::uint16_t method, std::string data) {
    RawEntry e{"broken.bin", method, std::move(data), crc_of(content), content.size()};
    return [=, this] { write_raw_zip(archive_, {stored_entry("before.txt", "b"), e}); };
  };
  std::string bz;
  {
    unsigned int len = static_cast<unsigned int>(content.size() + content.size() / 100 + 600);
    bz.resize(len);
    std::string tmp = archive_.string() + ".bz";
    write_libzip(tmp, {{"x", content, ZIP_CM_BZIP2}});
    // Take libzip's bzip2 bytes out of its own archive.
    int err = 0;
    zip_t* za = zip_open(tmp.c_str(), ZIP_RDONLY, &err);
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
         fs::create_directories(target_ / "broken.bin");
         write_raw_zip(archive_, {stored_entry("before.txt", "b"), stored_entry("broken.bin", "")});
       },
       "Datei erstellen fehlgeschlagen: Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(target_);
    fs::create_directories(target_);
    c.write();
    Status s = extract();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.message);
    EXPECT_EQ(read_file(target_ / "before.txt"), "b");
    EXPECT_TRUE(fs::exists(archive_)) << "temporary archive must stay after a failure";
  }
}

TEST_F(Extract, OverwritesAnInstallAndKeepsOtherFiles) {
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
  fs::path archive = dir_ / "elsewhere.zip";
  write_libzip(archive, {{"a/b.txt", "b"}});
  fs::path target = dir_ / "new/folder";
  Status s = extract_archive(archive, target);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(read_file(target / "a/b.txt"), "b");
}

TEST_F(Extract, NeverWritesThroughSymbolicLinks) {
  write_file(outside_ / "victim.txt", "untouched");
  fs::create_symlink(outside_ / "victim.txt", target_ / "linked_file.txt");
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

  fs::create_directory_symlink(outside_, target_ / "linked_dir");
  write_raw_zip(archive_,
                {stored_entry("linked_dir/made/", ""), stored_entry("linked_dir/evil.txt", "x")});
  s = extract();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(),
            "Datei erstellen fehlgeschlagen: Too many levels of symbolic links (os error 40)");
}

TEST_F(Extract, ManyEntriesComeOutAsIfUnpackedInOrder) {
  auto many = [](int count) {
    std::vector<RawEntry> entries;
    for (int i = 0; i < count; ++i) {
      std::string content = std::string(1000 + i * 37, static_cast<char>('a' + i % 26));
      entries.push_back({"dir" + std::to_string(i % 5) + "/file" + std::to_string(i), 8,
                         raw_deflate(content), crc_of(content), content.size()});
    }
    return entries;
  };
  std::vector<RawEntry> plain = many(64);
  Status s = (write_raw_zip(archive_, plain), extract());
  ASSERT_TRUE(s) << s.error();
  for (int i = 0; i < 64; ++i) {
    std::string name = "dir" + std::to_string(i % 5) + "/file" + std::to_string(i);
    EXPECT_EQ(read_file(target_ / name).size(), 1000u + i * 37) << name;
  }

  // The same path twice: the later entry wins.
  std::vector<RawEntry> twice = many(64);
  twice[50] = stored_entry("dir0/./file10", "later");
  s = (write_raw_zip(archive_, twice), extract());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(read_file(target_ / "dir0/file10"), "later");

  // A failure in the middle is the one reported, with everything before it on disk.
  fs::remove_all(target_);
  fs::create_directories(target_);
  std::vector<RawEntry> broken = many(64);
  broken[40].crc ^= 1;
  broken[41].crc ^= 1;
  s = (write_raw_zip(archive_, broken), extract());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "ZIP-Eintrag lesen fehlgeschlagen: CRC error");
  for (int i = 0; i < 40; ++i) {
    EXPECT_TRUE(fs::exists(target_ / ("dir" + std::to_string(i % 5) + "/file" + std::to_string(i))))
        << i;
  }
  EXPECT_TRUE(fs::exists(archive_));
}

}  // namespace
}  // namespace murvek

namespace murvek {
namespace {

// A write that the file system refuses part-way (here: the file size limit, which binds root
// too) names the write step and leaves the partial file, earlier entries and the archive.
TEST_F(Extract, AFailedWriteNamesTheWriteStep) {
  const std::string big(256 * 1024, 'x');
  write_libzip(archive_, {{"first.txt", "erst"}, {"big.bin", big, ZIP_CM_DEFLATE}});

  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Status s = extract();
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Datei schreiben fehlgeschlagen: " + os_error_text(EFBIG));
  EXPECT_EQ(read_file(target_ / "first.txt"), "erst");
  EXPECT_LT(fs::file_size(target_ / "big.bin"), big.size());
  EXPECT_TRUE(fs::exists(archive_));
}

}  // namespace
}  // namespace murvek
