#pragma once

#include <zip.h>

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace murvek {

// Unpacks every usable entry of the zip at `archive` over the existing folder `target`; the
// archive itself is left to the caller that made it. Every entry is decoded and checked into a
// staging folder first; the live files change only after that, under the incomplete marker
// (unzip/staging.hpp), which this leaves set for the caller to clear once the install is recorded.
// A failure before the moves leaves `target` as it was.
Status install_archive(const std::filesystem::path& archive, const std::filesystem::path& target);

// install_archive for callers that record nothing: `target` is made if missing, and the marker
// is cleared at once.
Status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& target);

// Whether an entry is a folder: by its trailing slash, or only by its attributes.
bool folder_entry(std::string_view name, zip_uint8_t opsys, zip_uint32_t attributes);

// The permission bits an entry's attributes record for its file, or -1 for none.
int recorded_mode(zip_uint8_t opsys, zip_uint32_t attributes);

}  // namespace murvek
