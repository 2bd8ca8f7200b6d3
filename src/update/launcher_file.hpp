#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace murvek {

// Why the `size` bytes behind `fd` are not a whole launcher, in German; nothing when they are.
// A launcher is a 64-bit ELF file that holds everything its headers point at; as an AppImage
// (`appimage`) it also carries the type-2 mark at offset 8 and its whole file system image.
std::optional<std::string> launcher_file_problem(int fd, std::uint64_t size, bool appimage);

// True when the `size` bytes behind `fd` are exactly the content of the file at `path`.
bool same_content(int fd, std::uint64_t size, const std::filesystem::path& path);

}  // namespace murvek
