#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace murvek {

// Unpacks every usable entry of the zip at `archive` over `target`, then deletes `archive`.
Status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& target);

}  // namespace murvek
