#pragma once

#include <zip.h>

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace murvek {

// Unpacks every usable entry of the zip at `archive` over `target`, then deletes `archive`.
Status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& target);

// Whether an entry is a folder: by its trailing slash, or only by its attributes.
bool folder_entry(std::string_view name, zip_uint8_t opsys, zip_uint32_t attributes);

// The permission bits an entry's attributes record for its file, or -1 for none.
int recorded_mode(zip_uint8_t opsys, zip_uint32_t attributes);

}  // namespace murvek
