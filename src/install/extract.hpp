#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace murvek {

// Unpacks every usable entry of the zip at `archive` over `target`, then deletes `archive`.
// Every entry is decoded and checked into a staging folder first; the live files change only
// after that, under the incomplete marker (install/staging.hpp), which this leaves set for the
// caller to clear once the install is recorded. A failure before the moves leaves `target` as
// it was.
Status install_archive(const std::filesystem::path& archive, const std::filesystem::path& target);

// install_archive for callers that record nothing: the marker is cleared at once.
Status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& target);

}  // namespace murvek
