#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "install/zip_source.hpp"

namespace murvek {

// Whether an entry name may be unpacked at all: not absolute and never climbing above the folder
// it is unpacked into. A file's name must also end in a real component (not empty, `.` or `..`).
bool usable_name(std::string_view name, bool folder);

// The name's components between slashes, empty ones included.
std::vector<std::string> split_name(std::string_view name);

// The folder entries are unpacked into; `error` tells why it could not be opened.
struct Target {
  int fd;
  int error;
};

// Opens (creating if missing) the folders `parts[0, count)` below `root`, never through a
// symbolic link: a link inside the install folder could lead anywhere. Returns the innermost
// folder (-1 with errno set on failure) and keeps every folder on the way open in `chain`.
int open_folders(Target root, const std::vector<std::string>& parts, std::size_t count,
                 std::vector<Fd>& chain);

// Creates or truncates `name` in `folder`. A symbolic link of that name is replaced by the file
// rather than written through.
int create_file(int folder, const char* name);

}  // namespace murvek
