#include "unzip/central_directory.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/fd_io.hpp"

namespace murvek {

namespace {

constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kEntrySig = 0x02014b50;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kUnicodePathExtraId = 0x7075;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
// How far before the end of the file the zip reader looks for the end record: the longest
// comment and the zip64 locator before the record.
constexpr std::size_t kEndWindow = kEndSize + 65535 + kLocatorSize;
constexpr std::uint16_t kUtf8Names = 0x0800;  // general purpose flag
constexpr std::uint16_t kAesMethod = 99;
constexpr std::uint16_t kAesExtraId = 0x9901;
constexpr std::size_t kEntrySize = 46;

// Sequential reads through the directory without holding all of it.
class Cursor {
 public:
  Cursor(int fd, std::uint64_t offset, std::uint64_t end) : fd_(fd), offset_(offset), end_(end) {}

  // The pointer holds only until the next call, which may move or refill the buffer. A size of 0
  // yields a non-null pointer even at the end, so an empty name or comment does not look like a
  // failure.
  const std::uint8_t* next(std::size_t size) {
    if (size > end_ - offset_) return nullptr;
    if (pos_ + size > len_) {
      // The unread tail moves to the front, so a record split by the buffer's edge becomes
      // contiguous. From here buf_[0] corresponds to offset_, and the file continues at offset_ +
      // len_.
      std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
      std::size_t fill = static_cast<std::size_t>(
          std::min<std::uint64_t>(buf_.size() - len_, end_ - offset_ - len_));
      // The range check above has passed, so this can only fail for a request larger than the
      // whole buffer.
      if (size > len_ + fill) return nullptr;
      if (!read_exact_at(fd_, buf_.data() + len_, fill, offset_ + len_)) return nullptr;
      len_ += fill;
    }
    const std::uint8_t* p = buf_.data() + pos_;
    pos_ += size;
    offset_ += size;
    return p;
  }

 private:
  int fd_;
  // The file position of buf_[pos_], not of the next system read.
  std::uint64_t offset_;
  std::uint64_t end_;
  // Must hold the largest single request, which is 65535 bytes because the variable lengths are
  // 16-bit.
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(256 * 1024);
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

struct Directory {
  std::uint64_t offset;
  std::uint64_t size;
  std::uint64_t count;
  bool zip64 = false;
};

// The zip64 end record that the locator before the end record at `end_offset` points to. Once
// a locator is there the zip64 record holds, as the zip reader takes it: one disk, the same
// count twice, the record before its locator and the directory before the record.
std::optional<Directory> zip64_directory(int fd, const std::uint8_t* loc,
                                         std::uint64_t end_offset) {
  const std::uint64_t loc_offset = end_offset - kLocatorSize;
  const std::uint64_t rec_offset = le64(loc + 8);
  std::uint8_t rec[kZip64EndSize];
  if (rec_offset > INT64_MAX || rec_offset + kZip64EndSize > loc_offset ||
      !read_exact_at(fd, rec, sizeof rec, rec_offset) || le32(rec) != kZip64EndSig) {
    return std::nullopt;
  }
  std::uint32_t disks = le16(loc + 4), disk = le16(loc + 6);
  if (disks == 0xffff) disks = le32(rec + 16);
  if (disk == 0xffff) disk = le32(rec + 20);
  if (disks != 0 || disk != 0 || le64(rec + 24) != le64(rec + 32)) return std::nullopt;
  Directory dir{le64(rec + 48), le64(rec + 40), le64(rec + 32), true};
  if (dir.offset > INT64_MAX || dir.offset + dir.size < dir.offset ||
      dir.offset + dir.size > rec_offset || dir.count > dir.size / kEntrySize) {
    return std::nullopt;
  }
  return dir;
}

// The 64-bit values that stand in for the record's fields that hold all ones. As the zip
// reader, refuses a record whose zip64 field is missing or too short, and one longer than those
// values unless it holds all three (and the disk) matching them.
bool apply_zip64_extra(const std::uint8_t* extra, std::size_t size, const std::uint8_t* rec,
                       DirectoryRecord& out) {
  const bool wide_size = le32(rec + 24) == 0xffffffff;
  const bool wide_compressed = le32(rec + 20) == 0xffffffff;
  const bool wide_offset = le32(rec + 42) == 0xffffffff;
  if (!wide_size && !wide_compressed && !wide_offset) return true;
  std::uint32_t disk = le16(rec + 34);
  while (size >= 4) {
    std::uint16_t id = le16(extra);
    std::size_t len = std::min<std::size_t>(le16(extra + 2), size - 4);
    if (id == kZip64ExtraId) {
      const std::uint8_t* p = extra + 4;
      std::size_t left = len;
      auto take = [&](std::uint64_t& field) {
        if (left < 8) return false;
        field = le64(p);
        p += 8;
        left -= 8;
        return true;
      };
      if ((wide_size && !take(out.size)) || (wide_compressed && !take(out.compressed_size)) ||
          (wide_offset && !take(out.header_offset))) {
        return false;
      }
      if (disk == 0xffff) {
        if (left < 4) return false;
        disk = le32(p);
        left -= 4;
      }
      if (left > 0) {
        const std::uint8_t* f = extra + 4;
        if ((len != 24 && len != 28) || le64(f) != out.size || le64(f + 8) != out.compressed_size ||
            le64(f + 16) != out.header_offset || (len == 28 && le32(f + 24) != disk)) {
          return false;
        }
      }
      return out.header_offset <= INT64_MAX;
    }
    extra += 4 + len;
    size -= 4 + len;
  }
  return false;
}

// Whether a name or comment flagged as UTF-8 is UTF-8 as the zip reader judges it: printable
// ASCII, tab and line breaks, and well-framed multi-byte sequences; anything else is refused.
// In a name the reader has made each NUL byte a blank first.
bool reader_utf8(const std::uint8_t* text, std::size_t size, bool name) {
  for (std::size_t i = 0; i < size; ++i) {
    std::uint8_t c = text[i];
    if ((c > 31 && c < 128) || c == '\r' || c == '\n' || c == '\t' || (name && c == 0)) continue;
    std::size_t more = (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : 0;
    if (more == 0 || more >= size - i) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      if ((text[i + k] & 0xc0) != 0x80) return false;
    }
    i += more;
  }
  return true;
}

// An AES-encrypted entry (method 99) carries its one well-formed AES field, or the zip reader
// refuses the archive.
bool aes_field_holds(std::uint16_t method, const std::uint8_t* extra, std::size_t size) {
  if (method != kAesMethod) return true;
  while (size >= 4) {
    std::size_t len = std::min<std::size_t>(le16(extra + 2), size - 4);
    if (le16(extra) == kAesExtraId) {
      const std::uint8_t* f = extra + 4;
      return len == 7 && (le16(f) == 1 || le16(f) == 2) && f[2] == 'A' && f[3] == 'E' &&
             f[4] >= 1 && f[4] <= 3;
    }
    extra += 4 + len;
    size -= 4 + len;
  }
  return false;
}

// Whether the extra fields are a well-formed list: each field's length inside the list, and at
// most three zero bytes of padding after the last (as aligning tools leave them).
bool well_formed_extra(const std::uint8_t* extra, std::size_t size) {
  while (size >= 4) {
    std::size_t len = le16(extra + 2);
    if (len > size - 4) return false;
    extra += 4 + len;
    size -= 4 + len;
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (extra[i] != 0) return false;
  }
  return true;
}

bool has_extra(const std::uint8_t* extra, std::size_t size, std::uint16_t wanted) {
  while (size >= 4) {
    std::size_t len = std::min<std::size_t>(le16(extra + 2), size - 4);
    if (le16(extra) == wanted) return true;
    extra += 4 + len;
    size -= 4 + len;
  }
  return false;
}

// Whether the reader shows the raw bytes as they are: it takes plain ASCII unchanged and
// converts or replaces anything else.
bool plain_name(const std::uint8_t* name, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    std::uint8_t c = name[i];
    if ((c < 32 || c >= 128) && c != '\r' && c != '\n' && c != '\t') return false;
  }
  return true;
}

// The records must fill the directory exactly. Without zip64 the count may also be the true one
// less a multiple of 65536, as some tools write more entries than the field holds.
std::optional<ZipDirectory> parse(int fd, Directory dir) {
  Cursor cur(fd, dir.offset, dir.offset + dir.size);
  ZipDirectory result;
  if (dir.count > dir.size / kEntrySize) return std::nullopt;
  result.records.reserve(static_cast<std::size_t>(dir.count));
  std::uint64_t left = dir.size;
  std::uint64_t count = dir.count;
  for (std::uint64_t i = 0; left > 0; ++i) {
    if (i == count) {
      if (dir.zip64 || left < kEntrySize) break;
      count += 0x10000;
    }
    const std::uint8_t* rec = cur.next(kEntrySize);
    if (!rec || le32(rec) != kEntrySig) return std::nullopt;
    std::uint8_t fixed[kEntrySize];
    std::memcpy(fixed, rec, kEntrySize);
    std::size_t name_len = le16(fixed + 28);
    std::size_t extra_len = le16(fixed + 30);
    std::size_t comment_len = le16(fixed + 32);
    DirectoryRecord r;
    r.opsys = fixed[5];
    r.flags = le16(fixed + 8);
    r.method = le16(fixed + 10);
    r.crc = le32(fixed + 16);
    r.compressed_size = le32(fixed + 20);
    r.size = le32(fixed + 24);
    r.attributes = le32(fixed + 38);
    r.header_offset = le32(fixed + 42);
    const std::uint8_t* name = cur.next(name_len);
    if (!name) return std::nullopt;
    std::string_view name_text(reinterpret_cast<const char*>(name), name_len);
    if ((r.flags & kUtf8Names) && !reader_utf8(name, name_len, true)) return std::nullopt;
    r.name_has_nul = std::memchr(name, 0, name_len) != nullptr;
    r.name_needs_reader = !plain_name(name, name_len);
    r.name_offset = result.names.size();
    r.name_size = static_cast<std::uint32_t>(name_len);
    result.names.append(name_text);
    const std::uint8_t* extra = cur.next(extra_len);
    if (!extra || !well_formed_extra(extra, extra_len) ||
        !apply_zip64_extra(extra, extra_len, fixed, r) ||
        !aes_field_holds(r.method, extra, extra_len)) {
      return std::nullopt;
    }
    if (has_extra(extra, extra_len, kUnicodePathExtraId)) r.name_needs_reader = true;
    const std::uint8_t* comment = cur.next(comment_len);
    if (!comment) return std::nullopt;
    if ((r.flags & kUtf8Names) && !reader_utf8(comment, comment_len, false)) return std::nullopt;
    result.records.push_back(r);
    left -= kEntrySize + name_len + extra_len + comment_len;
  }
  if (result.records.size() != count || left > 0) return std::nullopt;
  result.names.shrink_to_fit();
  return result;
}

// Offers `take` the directory of each end record that the zip reader would take, nearest the
// end of the file first, and answers its first answer. The reader takes an end record only
// with its whole comment inside the file, the zip64 record where a locator stands before it,
// one disk, and the directory ending before the end records.
template <class Answer, class Take>
std::optional<Answer> scan_end_records(int fd, std::uint64_t file_size, Take take) {
  if (file_size < kEndSize) return std::nullopt;
  std::uint64_t tail = std::min<std::uint64_t>(file_size, kEndWindow);
  std::vector<std::uint8_t> buf(tail);
  if (!read_exact_at(fd, buf.data(), buf.size(), file_size - tail)) return std::nullopt;
  // A full window keeps room for a locator before the earliest end record.
  const std::size_t first = tail == kEndWindow ? kLocatorSize : 0;
  for (std::size_t i = buf.size() - kEndSize + 1; i-- > first;) {
    const std::uint8_t* p = buf.data() + i;
    if (le32(p) != kEndSig) continue;
    std::uint64_t end_offset = file_size - tail + i;
    if (le16(p + 20) > buf.size() - i - kEndSize) continue;
    std::optional<Directory> dir;
    if (i >= kLocatorSize && le32(p - kLocatorSize) == kZip64LocatorSig) {
      dir = zip64_directory(fd, p - kLocatorSize, end_offset);
    } else if (le32(p + 4) == 0 && le16(p + 8) == le16(p + 10)) {
      dir = Directory{le32(p + 16), le32(p + 12), le16(p + 10)};
    }
    if (!dir || dir->offset + dir->size > end_offset) continue;
    if (std::optional<Answer> answer = take(*dir, end_offset)) return answer;
  }
  return std::nullopt;
}

// The directory nearest the end of the file that parses.
std::optional<ZipDirectory> find_directory(int fd, std::uint64_t file_size) {
  return scan_end_records<ZipDirectory>(
      fd, file_size, [&](const Directory& dir, std::uint64_t) { return parse(fd, dir); });
}

// Reads pieces of the file that mostly lie close behind each other with few system calls.
class Window {
 public:
  explicit Window(int fd) : fd_(fd) {}

  bool read(std::uint8_t* out, std::size_t size, std::uint64_t offset) {
    if (offset < start_ || offset - start_ + size > len_) {
      // The refill starts at the requested offset, which suits find_overlap's ascending reads:
      // headers that follow within 64 KiB need no further call.
      std::int64_t got = read_at(fd_, buf_.data(), buf_.size(), offset);
      if (got < 0) return false;
      start_ = offset;
      len_ = static_cast<std::size_t>(got);
      if (size > len_) return false;
    }
    std::memcpy(out, buf_.data() + (offset - start_), size);
    return true;
  }

 private:
  int fd_;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(64 * 1024);
  std::uint64_t start_ = 0;
  std::size_t len_ = 0;
};

}  // namespace

std::optional<ZipDirectory> read_directory(int fd, std::uint64_t file_size) {
  return find_directory(fd, file_size);
}

std::optional<std::uint64_t> directory_start(int fd, std::uint64_t file_size) {
  return scan_end_records<std::uint64_t>(
      fd, file_size, [](const Directory& dir, std::uint64_t) { return std::optional(dir.offset); });
}

std::optional<std::vector<bool>> zip_names_with_nul(int fd, std::uint64_t file_size) {
  auto dir = find_directory(fd, file_size);
  if (!dir) return std::nullopt;
  std::vector<bool> nul;
  nul.reserve(dir->records.size());
  for (const DirectoryRecord& r : dir->records) nul.push_back(r.name_has_nul);
  return nul;
}

std::optional<std::pair<std::size_t, std::size_t>> find_overlap(
    int fd, std::vector<DirectoryRecord>& records) {
  // Directory indexes sorted by where their local headers lie, read in that order.
  std::vector<std::size_t> order(records.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return records[a].header_offset < records[b].header_offset;
  });
  Window window(fd);
  std::uint64_t end_before = 0;
  std::size_t index_before = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    DirectoryRecord& r = records[order[k]];
    std::uint64_t data = r.header_offset + kLocalHeaderSize;
    std::uint8_t local[kLocalHeaderSize];
    r.data_offset = 0;
    if (window.read(local, sizeof local, r.header_offset) && le32(local) == kLocalHeaderSignature) {
      data += le16(local + 26) + std::uint64_t{le16(local + 28)};
      r.data_offset = data;
    }
    std::uint64_t end = data + r.compressed_size;
    if (end < data) end = UINT64_MAX;
    // Sorted by start, each span must begin where the one before it ends, or later.
    if (k > 0 && r.header_offset < end_before) {
      return std::minmax(index_before, order[k]);
    }
    end_before = end;
    index_before = order[k];
  }
  return std::nullopt;
}

std::optional<std::vector<DirectoryRecord>> directory_records(int fd, std::uint64_t file_size,
                                                              std::uint64_t expected_count) {
  std::optional<ZipDirectory> dir = read_directory(fd, file_size);
  if (!dir || dir->records.size() != expected_count) return std::nullopt;
  // The names are dropped here, so name_offset no longer has any text to index.
  return std::move(dir->records);
}

std::vector<ByteRange> entry_extents(const std::vector<std::uint64_t>& header_offsets,
                                     std::uint64_t directory_start,
                                     const std::vector<std::uint64_t>& wanted) {
  std::vector<std::uint64_t> starts = header_offsets;
  starts.push_back(directory_start);
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  std::vector<ByteRange> extents;
  for (std::uint64_t offset : wanted) {
    // Finds the first boundary strictly after the offset. With headers at 0, 200 and 500 and the
    // directory at 900, 200 pairs with 500 and 500 with 900; an offset at or past the last
    // boundary is paired with itself.
    auto next = std::upper_bound(starts.begin(), starts.end(), offset);
    extents.push_back({offset, next == starts.end() ? offset : *next});
  }
  return extents;
}

}  // namespace murvek
