#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/byte_range.hpp"

namespace murvek {

// The archive's little-endian fields and the local header's fixed part, as every reader of raw
// archive bytes here takes them.
inline constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr std::size_t kLocalHeaderSize = 30;

inline std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
inline std::uint64_t le64(const std::uint8_t* p) {
  return std::uint64_t{le32(p)} | std::uint64_t{le32(p + 4)} << 32;
}

// One central-directory record, read from the raw bytes: all an entry needs to be planned and
// unpacked without the zip reader.
struct DirectoryRecord {
  bool name_has_nul = false;  // the reader turns NUL bytes into blanks
  // The reader would show another name: one converted from code page 437, or one taken from a
  // Unicode path extra field.
  bool name_needs_reader = false;
  std::uint8_t opsys = 0;  // the host that made the entry
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t attributes = 0;  // external attributes
  std::uint32_t name_size = 0;
  std::uint64_t name_offset = 0;  // into the directory's names
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t header_offset = 0;  // of the entry's local header
  std::uint64_t data_offset = 0;    // of the compressed bytes; 0 when the local header is bad
};

// The records of a zip in directory order, with every raw name in one piece of memory.
struct ZipDirectory {
  std::vector<DirectoryRecord> records;
  std::string names;

  std::string_view name(const DirectoryRecord& r) const {
    return std::string_view(names).substr(r.name_offset, r.name_size);
  }
};

// The directory of the zip open at `fd`: the one whose end record is nearest the end of the file
// and whose records are all well-formed, by the checks the zip reader makes when it opens an
// archive (end and zip64 records, comment length, the records filling the directory, extra
// fields, UTF-8 names); bytes after the end record are allowed within the reader's reach.
// Empty when no such directory exists.
std::optional<ZipDirectory> read_directory(int fd, std::uint64_t file_size);

// The records alone, for callers that index them like the zip reader's entries: empty also when
// the directory holds another number of entries than `expected_count`.
std::optional<std::vector<DirectoryRecord>> directory_records(int fd, std::uint64_t file_size,
                                                              std::uint64_t expected_count);

// Where the central directory of the zip at `fd` begins, from its end records alone (the
// directory itself need not be readable yet).
std::optional<std::uint64_t> directory_start(int fd, std::uint64_t file_size);

// For each record of the zip's directory, whether its raw name holds a NUL byte, for callers
// that do not know the entry count; empty when no well-formed directory is found.
std::optional<std::vector<bool>> zip_names_with_nul(int fd, std::uint64_t file_size);

// Reads each entry's local header to find where its compressed bytes begin (`data_offset`),
// then looks for two entries (directory indexes, the earlier first) whose bytes, from local
// header to the end of the compressed data, share a range of the file; none when every entry
// has its own.
std::optional<std::pair<std::size_t, std::size_t>> find_overlap(
    int fd, std::vector<DirectoryRecord>& records);

// The bytes each wanted entry takes in the archive: from its local header up to the next
// entry's header or the central directory, so that a local extra field of any length and a
// trailing data descriptor are inside. `header_offsets` holds every entry's, in any order.
std::vector<ByteRange> entry_extents(const std::vector<std::uint64_t>& header_offsets,
                                     std::uint64_t directory_start,
                                     const std::vector<std::uint64_t>& wanted);

}  // namespace murvek
