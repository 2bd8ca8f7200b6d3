#pragma once

#include <cstdint>
#include <filesystem>

#include "common/result.hpp"

namespace murvek {

// Whether the `size` bytes behind `fd` are a whole launcher; the failure says why not, in
// German. A launcher is a 64-bit ELF file that holds everything its headers point at; as an
// AppImage (`appimage`) it also carries the type-2 mark at offset 8 and its whole file system
// image.
Status check_launcher_file(int fd, std::uint64_t size, bool appimage);

// True when the `size` bytes behind `fd` are exactly the content of the file at `path`.
bool same_content(int fd, std::uint64_t size, const std::filesystem::path& path);

}  // namespace murvek
