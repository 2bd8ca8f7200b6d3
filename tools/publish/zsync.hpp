#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace murvek::publish {

inline constexpr const char* kLauncherZsyncFile = "MurvekLauncher_linux.AppImage.zsync";

// Writes `file`.zsync beside it with Debian's zsyncmake, pointing at the file by its bare name
// (so it is found relative to the .zsync's own address). The AppImage's embedded update
// information names this file; AppImage update tools fetch it, and with it only the changed
// blocks of a new image.
Status write_zsync(const std::filesystem::path& file);

}  // namespace murvek::publish
