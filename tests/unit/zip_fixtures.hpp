/*
 * Builds zip archives for extraction tests and runs the unpacker on them in a temporary folder.
 * Compression helpers turn a string into the bytes an archive stores for one method, which can go
 * into a RawEntry; write_raw_zip then lays out local headers, central directory and end record as
 * the entries say, whether or not they agree with the data. write_libzip takes plain content and
 * leaves the layout to the library. ExtractFixture owns the folders: an archive written to
 * archive_ is what extract() unpacks into target_, and after the test a sibling folder must still
 * be empty.
 */
#pragma once

// Zip archives built byte by byte or with libzip, and the fixture that unpacks them.

#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "support/temp_dir.hpp"
#include "unzip/extract.hpp"

namespace murvek::test {

namespace fs = std::filesystem;

// The high byte names the host system, 3 for Unix and 0 for DOS, and the low byte 20 means zip
// version 2.0. For Unix the upper 16 bits of the external attributes hold the file mode.
inline constexpr std::uint16_t kUnixHost = 3 << 8 | 20;
inline constexpr std::uint16_t kDosHost = 0 << 8 | 20;

inline std::uint32_t crc_of(const std::string& s) {
  return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

// Larger than one copy buffer; part text, part noise.
inline std::string payload() {
  std::string s;
  for (int i = 0; s.size() < 200 * 1024; ++i) s += "line " + std::to_string(i) + " of the game\n";
  std::uint32_t x = 12345;
  for (int i = 0; i < 200 * 1024; ++i) {
    // Unsigned arithmetic wraps modulo 2^32 and the seed is fixed, so repeated calls return the
    // same noise. The top byte is taken because the low bits of such a generator repeat after
    // short periods.
    x = x * 1103515245u + 12345u;
    s += static_cast<char>(x >> 24);
  }
  return s;
}

// A zip written byte by byte, for what libzip will not write: other methods, odd names,
// chosen hosts and attributes, wrong checksums.
struct RawEntry {
  // stored_entry fills the fields from here to `size` by position, so their order matters.
  std::string name;
  std::uint16_t method = 0;
  std::string data;  // as stored in the archive
  std::uint32_t crc = 0;
  // Uncompressed size for the headers; the compressed size is taken from `data`. put_common keeps
  // the low 32 bits.
  std::uint64_t size = 0;
  std::uint16_t flags = 0;
  std::uint16_t made_by = kUnixHost;
  std::uint32_t attributes = 0;
  // Where the central record says the local header is, when not where it was written; with
  // `local` false no local header or data is written for the entry at all.
  std::optional<std::uint32_t> offset = std::nullopt;
  bool local = true;
  std::string extra = "";  // extra fields of the central record
};

inline RawEntry stored_entry(std::string name, std::string content, std::uint32_t attributes = 0) {
  RawEntry e{std::move(name), 0, content, crc_of(content), content.size()};
  e.attributes = attributes;
  return e;
}

// Zip numbers are little-endian: 0x1234 is appended as 34 12, and higher bits are dropped.
inline void put16(std::string& o, unsigned v) {
  o += static_cast<char>(v & 0xff);
  o += static_cast<char>((v >> 8) & 0xff);
}
inline void put32(std::string& o, std::uint32_t v) {
  put16(o, v & 0xffff);
  put16(o, v >> 16);
}

// The fields local header and central record share.
inline void put_common(std::string& o, const RawEntry& e, std::size_t extra_size = 0) {
  put16(o, 20);
  put16(o, e.flags);
  put16(o, e.method);
  put16(o, 0);
  put16(o, 0x21);
  put32(o, e.crc);
  put32(o, static_cast<std::uint32_t>(e.data.size()));
  put32(o, static_cast<std::uint32_t>(e.size));
  put16(o, static_cast<unsigned>(e.name.size()));
  put16(o, static_cast<unsigned>(extra_size));
}

// Local header, name and data of an entry.
inline std::string local_entry(const RawEntry& e) {
  std::string o;
  put32(o, 0x04034b50);
  put_common(o, e);
  return o + e.name + e.data;
}

// `trailing` bytes follow the end record.
inline void write_raw_zip(const fs::path& path, const std::vector<RawEntry>& entries,
                          const std::string& trailing = "") {
  std::string out;
  std::string dir;
  for (const RawEntry& e : entries) {
    // Read before the entry is appended, so the default is the position of its own local header. A
    // stored 2-byte file named "a" takes 30 + 1 + 2 bytes, which puts the next entry at 33.
    std::uint32_t offset = e.offset.value_or(static_cast<std::uint32_t>(out.size()));
    if (e.local) out += local_entry(e);
    put32(dir, 0x02014b50);
    put16(dir, e.made_by);
    // The extra field goes into the central record alone; local_entry leaves its length at 0.
    put_common(dir, e, e.extra.size());
    put16(dir, 0);
    put16(dir, 0);
    put16(dir, 0);
    put32(dir, e.attributes);
    put32(dir, offset);
    dir += e.name + e.extra;
  }
  // Must be read before the directory is appended, because the end record stores where the
  // directory begins.
  std::uint32_t dir_offset = static_cast<std::uint32_t>(out.size());
  out += dir;
  put32(out, 0x06054b50);
  put32(out, 0);
  put16(out, static_cast<unsigned>(entries.size()));
  put16(out, static_cast<unsigned>(entries.size()));
  put32(out, static_cast<std::uint32_t>(dir.size()));
  put32(out, dir_offset);
  // The comment length stays 0 even with `trailing`, so the end record does not account for those
  // bytes.
  put16(out, 0);
  write_file(path, out + trailing);
}

// Entries written by libzip itself.
struct LibzipEntry {
  std::string name;
  std::string content;
  zip_int32_t method = ZIP_CM_STORE;
  std::optional<std::uint32_t> unix_mode = std::nullopt;
  bool encrypted = false;
};

inline void write_libzip(const fs::path& path, const std::vector<LibzipEntry>& entries) {
  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(za, nullptr);
  for (const LibzipEntry& e : entries) {
    // With a last argument of 0 libzip does not take over the buffer, and it reads it in
    // zip_close, so `entries` must stay alive and unchanged until then.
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

inline std::string raw_deflate(const std::string& s) {
  z_stream z{};
  // Negative window bits give a bare deflate stream without zlib header and checksum, as zip
  // stores it. deflateBound needs the initialised stream; its result is large enough for one
  // Z_FINISH call to end the stream.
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

inline std::string zstd_frame(const std::string& s) {
  std::string out(ZSTD_compressBound(s.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), s.data(), s.size(), 3));
  return out;
}

inline std::string xz_stream(const std::string& s) {
  std::string out(lzma_stream_buffer_bound(s.size()), '\0');
  std::size_t pos = 0;
  // The encoder moves `pos` from 0 to the number of bytes written, which the resize then uses.
  lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr,
                          reinterpret_cast<const std::uint8_t*>(s.data()), s.size(),
                          reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size());
  out.resize(pos);
  return out;
}

// Zip's LZMA layout: version, properties size, properties, raw LZMA1 (with an end marker).
inline std::string zip_lzma(const std::string& s) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 6);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::uint8_t props[5];
  lzma_properties_encode(&filters[0], props);
  lzma_stream strm = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_raw_encoder(&strm, filters), LZMA_OK);
  // An estimate with slack: 1000 input bytes get 1000 + 500 + 1024 = 2524. If it were too small,
  // lzma_code would not reach LZMA_STREAM_END and the expectation below would fail.
  std::string out(s.size() + s.size() / 2 + 1024, '\0');
  strm.next_in = reinterpret_cast<const std::uint8_t*>(s.data());
  strm.avail_in = s.size();
  strm.next_out = reinterpret_cast<std::uint8_t*>(out.data());
  strm.avail_out = out.size();
  EXPECT_EQ(lzma_code(&strm, LZMA_FINISH), LZMA_STREAM_END);
  out.resize(strm.total_out);
  lzma_end(&strm);
  // The length 4 is needed because the header ends in a zero byte, at which a plain C string would
  // stop.
  return std::string("\x09\x14\x05\x00", 4) + std::string(reinterpret_cast<char*>(props), 5) + out;
}

// The same without an end marker: the recorded size ends the stream.
inline std::string zip_lzma_without_end_marker(const std::string& s) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 6);
  lzma_filter props_filter[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::uint8_t props[5];
  lzma_properties_encode(&props_filter[0], props);
  // With no flag set the extended encoder leaves the end marker out and relies on the size given
  // here. The high half is 0, so the input has to be smaller than 4 GiB.
  opt.ext_flags = 0;
  opt.ext_size_low = static_cast<std::uint32_t>(s.size());
  opt.ext_size_high = 0;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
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

// Zip LZMA data whose properties claim a dictionary of `size` bytes.
inline std::string with_lzma_dictionary(std::string data, std::uint32_t size) {
  // Bytes 0 to 3 are version and properties size, byte 4 packs lc, lp and pb, and bytes 5 to 8
  // hold the dictionary size, little-endian. The compressed data is left alone.
  for (int i = 0; i < 4; ++i) data[5 + i] = static_cast<char>(size >> (8 * i));
  return data;
}

// An .xz stream whose first block claims the largest LZMA2 dictionary (4 GiB - 1).
inline std::string with_largest_xz_dictionary(std::string xz) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(xz[i]); };
  // The block header follows the 12-byte stream header and stores its size in 4-byte units less
  // one: a byte of 2 means 12 bytes, which puts its CRC at 12 + 12 - 4 = 20.
  std::size_t header_size = (byte(12) + 1) * 4;
  std::size_t pos = 14;
  auto skip_vli = [&] {
    while (byte(pos++) & 0x80) {
    }
  };
  // These flag bits announce the optional compressed and uncompressed sizes. Both are
  // variable-length and must be skipped to reach the filter id, which is followed by a property
  // length and the dictionary byte.
  if (byte(13) & 0x40) skip_vli();
  if (byte(13) & 0x80) skip_vli();
  EXPECT_EQ(byte(pos), 0x21) << "LZMA2 filter";
  xz[pos + 2] = 40;
  std::size_t crc_at = 12 + header_size - 4;
  // The CRC covers the header up to the CRC field. Without a new one a decoder would reject the
  // header as damaged and not get to the dictionary size.
  auto crc = static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(xz.data() + 12), header_size - 4));
  for (int i = 0; i < 4; ++i) xz[crc_at + i] = static_cast<char>(crc >> (8 * i));
  return xz;
}

// Deflate bits, least significant first; Huffman codes go most significant first.
class BitWriter {
 public:
  // bits(6, 3) sends 0, 1, 1, while code(6, 3) sends 1, 1, 0.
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
    // The ranges are those of deflate's fixed tree. Symbol 65 becomes 0x30 + 65 = 0x71 in 8 bits,
    // 200 becomes 0x190 + 56 = 0x1c8 in 9, and 256, the end of a block, is seven zero bits.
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
  // Bits already filled in the last byte of out_; at 0 the next bit opens a new byte.
  unsigned used_ = 0;
};

class ExtractFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The umask belongs to the whole process. Fixing it makes the modes of created files
    // predictable, and TearDown restores the old one.
    old_umask_ = ::umask(022);
    target_ = dir_ / "game";
    // Lies beside the target, so an entry that climbs out through "../outside/" would leave its
    // file here.
    outside_ = dir_ / "outside";
    fs::create_directories(target_);
    fs::create_directories(outside_);
    archive_ = target_ / "_download_temp.zip";
  }
  void TearDown() override {
    ::umask(old_umask_);
    EXPECT_TRUE(fs::is_empty(outside_)) << "something was written outside the target";
  }

  // Unpacks as the installer does: the archive stays whatever happens, and its maker deletes it
  // once it is unpacked.
  Status extract() {
    const bool had_archive = fs::exists(archive_);
    Status s = extract_archive(archive_, target_);
    EXPECT_EQ(fs::exists(archive_), had_archive) << "the unpacker touched its input";
    if (s) fs::remove(archive_);
    return s;
  }

  // lstat describes a symlink itself, not what it points to. The mask keeps the set-id and sticky
  // bits with the permissions.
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

}  // namespace murvek::test
