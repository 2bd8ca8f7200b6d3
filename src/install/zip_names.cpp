/*
 * Reads a zip's central directory from the raw bytes to tell which entry names contain a NUL. The
 * end record is searched for in the file's tail, with the zip64 records consulted when its fields
 * are too narrow, and this gives the directory's place, size and count. A Cursor then walks the
 * records in order through one fixed buffer. Any inconsistency ends the walk with no result, not a
 * partial one.
 */
#include "install/zip_names.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace murvek {

namespace {

// Signatures are written as little-endian numbers: 0x06054b50 is stored as the bytes 50 4b 05 06,
// "PK" followed by 5 and 6.
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kEntrySig = 0x02014b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kEntrySize = 46;

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  // Each byte is widened before the shift; as a plain int, a high byte of 0x80 or more would shift
  // into the sign bit.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
std::uint64_t le64(const std::uint8_t* p) {
  return std::uint64_t{le32(p)} | std::uint64_t{le32(p + 4)} << 32;
}

// Succeeds only when all size bytes were read; short reads continue, and end of file counts as
// failure. pread leaves the descriptor's own position alone.
bool read_at(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    ssize_t got = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    offset += static_cast<std::uint64_t>(got);
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// Sequential reads through the directory without holding all of it.
class Cursor {
 public:
  // Needs offset <= end, or the subtractions in next() wrap around. find_directory checks this
  // against the file size.
  Cursor(int fd, std::uint64_t offset, std::uint64_t end) : fd_(fd), offset_(offset), end_(end) {}

  // The returned pointer holds only until the next call, which may shift or refill the buffer. A
  // size of 0 gives a non-null pointer, so null means failure alone.
  const std::uint8_t* next(std::size_t size) {
    if (size > end_ - offset_) return nullptr;
    if (pos_ + size > len_) {
      // Moves the unread rest to the front before refilling. With pos_ 262100, len_ 262144 and a
      // request for 46 bytes, the 44 left over move down and the freed space is filled, though not
      // beyond end_.
      std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
      std::size_t fill = static_cast<std::size_t>(
          std::min<std::uint64_t>(buf_.size() - len_, end_ - offset_ - len_));
      if (size > len_ + fill) return nullptr;
      if (!read_at(fd_, offset_ + len_, buf_.data() + len_, fill)) return nullptr;
      len_ += fill;
    }
    const std::uint8_t* p = buf_.data() + pos_;
    pos_ += size;
    offset_ += size;
    return p;
  }

 private:
  int fd_;
  std::uint64_t offset_;
  std::uint64_t end_;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(256 * 1024);
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

struct Directory {
  std::uint64_t offset;
  std::uint64_t size;
  std::uint64_t count;
};

// The locator occupies the 20 bytes directly before the ordinary end record and holds, at byte 8,
// the file offset of the zip64 end record.
std::optional<Directory> zip64_directory(int fd, std::uint64_t end_offset) {
  std::uint8_t loc[20];
  if (end_offset < sizeof loc || !read_at(fd, end_offset - sizeof loc, loc, sizeof loc) ||
      le32(loc) != kZip64LocatorSig) {
    return std::nullopt;
  }
  std::uint8_t rec[56];
  if (!read_at(fd, le64(loc + 8), rec, sizeof rec) || le32(rec) != kZip64EndSig) {
    return std::nullopt;
  }
  return Directory{le64(rec + 48), le64(rec + 40), le64(rec + 32)};
}

std::optional<Directory> find_directory(int fd, std::uint64_t file_size) {
  if (file_size < kEndSize) return std::nullopt;
  // A comment length has 16 bits, so the end record starts within the last 22 + 65535 = 65557
  // bytes.
  std::uint64_t tail = std::min<std::uint64_t>(file_size, kEndSize + 65535);
  std::vector<std::uint8_t> buf(tail);
  if (!read_at(fd, file_size - tail, buf.data(), buf.size())) return std::nullopt;
  // The last record whose comment reaches exactly to the end of the file.
  for (std::size_t i = buf.size() - kEndSize + 1; i-- > 0;) {
    const std::uint8_t* p = buf.data() + i;
    // Requiring the comment to end exactly at the end of the file rules out a signature that
    // merely occurs inside a comment or data.
    if (le32(p) != kEndSig || i + kEndSize + le16(p + 20) != buf.size()) continue;
    std::uint64_t end_offset = file_size - tail + i;
    Directory dir{le32(p + 16), le32(p + 12), le16(p + 10)};
    // All bits set means that the real value is in the zip64 record, which then replaces all three
    // fields.
    if (dir.offset == 0xffffffff || dir.size == 0xffffffff || dir.count == 0xffff) {
      auto wide = zip64_directory(fd, end_offset);
      if (!wide) return std::nullopt;
      dir = *wide;
    }
    // Written as a subtraction because offset + size could overflow with 64-bit values.
    if (dir.offset > file_size || dir.size > file_size - dir.offset) return std::nullopt;
    return dir;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<bool>> zip_names_with_nul(int fd, std::uint64_t file_size) {
  auto dir = find_directory(fd, file_size);
  if (!dir) return std::nullopt;
  Cursor cur(fd, dir->offset, dir->offset + dir->size);
  std::vector<bool> result;
  for (std::uint64_t i = 0; i < dir->count; ++i) {
    const std::uint8_t* rec = cur.next(kEntrySize);
    if (!rec || le32(rec) != kEntrySig) return std::nullopt;
    // The lengths are copied out before the next call to next() can overwrite rec.
    std::size_t name_len = le16(rec + 28);
    std::size_t extra_len = le16(rec + 30);
    std::size_t comment_len = le16(rec + 32);
    const std::uint8_t* name = cur.next(name_len);
    if (!name) return std::nullopt;
    result.push_back(std::memchr(name, 0, name_len) != nullptr);
    if (!cur.next(extra_len) || !cur.next(comment_len)) return std::nullopt;
  }
  return result;
}

}  // namespace murvek
