#pragma once

#include <zip.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace murvek::publish {

// A libzip source that hands libzip the file at `path` already compressed with Zstandard
// (zip method 93), which this libzip cannot write itself. `size` is the file's size when the
// archive was planned; a file that changes meanwhile fails the archive.
zip_source_t* zstd_file_source(zip_t* za, const std::string& path, std::uint64_t size,
                               std::time_t mtime, int level);

}  // namespace murvek::publish
