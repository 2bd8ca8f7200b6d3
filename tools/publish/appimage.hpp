#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace murvek::publish {

// The ELF section of the image's runtime that the AppImage build stamps with the launcher's
// version (NUL-padded text).
inline constexpr std::string_view kVersionSection = ".murvek_version";

struct AppImageFacts {
  bool elf = false;                    // a 64-bit ELF file
  bool type2 = false;                  // "AI", 2 at offset 8
  std::optional<std::string> version;  // the stamped version, trimmed; none when unstamped
};

// What the file says about itself; fails only when it cannot be read.
Result<AppImageFacts> inspect_appimage(const std::filesystem::path& file);

// Copies the AppImage into the release folder, writes its .zsync beside it and then
// launcher-version.txt from the version built into it. Refuses a file that is no type-2 AppImage or
// carries no version.
Status publish_launcher(const std::filesystem::path& appimage, const std::filesystem::path& out);

}  // namespace murvek::publish
