#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace murvek {

// What the zip reader does not tell about a central-directory record, read from the raw bytes.
struct DirectoryRecord {
  bool name_has_nul = false;  // the reader turns NUL bytes into blanks
  std::uint64_t compressed_size = 0;
  std::uint64_t header_offset = 0;  // of the entry's local header
};

// The records of the zip open at `fd`, in directory order. The directory is the one whose
// end record is nearest the end of the file and which holds `expected_count` well-formed
// records; bytes after the end record are allowed, as the zip reader allows them. Empty when no
// such directory exists.
std::optional<std::vector<DirectoryRecord>> read_directory(int fd, std::uint64_t file_size,
                                                           std::uint64_t expected_count);

// Where the central directory of the zip at `fd` begins, from its end records alone (the
// directory itself need not be readable yet).
std::optional<std::uint64_t> directory_start(int fd, std::uint64_t file_size);

// For each record of the zip's directory, whether its raw name holds a NUL byte, for callers
// that do not know the entry count; empty when no well-formed directory is found.
std::optional<std::vector<bool>> zip_names_with_nul(int fd, std::uint64_t file_size);

// Two entries (directory indexes, the earlier first) whose bytes, from local header to the end
// of the compressed data, share a range of the file; none when every entry has its own.
std::optional<std::pair<std::size_t, std::size_t>> find_overlap(
    int fd, const std::vector<DirectoryRecord>& records);

}  // namespace murvek
