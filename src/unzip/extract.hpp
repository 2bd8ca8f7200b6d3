#pragma once

#include <zip.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "unzip/staging.hpp"

namespace murvek {

inline constexpr const char* kUnpackStagingName = ".unzip-staging";

// How an archive is unpacked into a folder: where it stages, and which names directly inside
// the folder belong to the caller and are never an entry's.
struct UnpackOptions {
  std::string staging_name = kUnpackStagingName;
  // Whether the first component of an entry's path is one of the caller's own names; such
  // entries are skipped like any other unusable name. The staging folder always is.
  std::function<bool(std::string_view first)> reserved;
  StagingObserver observer;  // sees each entry staged
  // The target is made (with its parents) once the archive is known to hold entries; without
  // it the target must exist.
  bool make_target = false;
};

// Entries staged inside the target, and what committing them would change.
struct StagedArchive {
  Staging staging;  // none (no descriptor) for an archive without entries and a target not made
  StagedChanges changes;
};

// Decodes and checks every usable entry of the zip at `archive` into a staging folder inside
// `target`, each at its real path, and answers what committing them would change. Nothing
// live changes; on failure no staging folder is left.
Result<StagedArchive> stage_archive(const std::filesystem::path& archive,
                                    const std::filesystem::path& target,
                                    const UnpackOptions& options = {});

// Unpacks the zip at `archive` over `target` (made if missing): staged, then committed. The
// archive itself is left to the caller that made it. A failure before the moves leaves
// `target` as it was.
Status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& target,
                       const UnpackOptions& options = {});

// Whether an entry is a folder: by its trailing slash, or only by its attributes.
bool folder_entry(std::string_view name, zip_uint8_t opsys, zip_uint32_t attributes);

// The permission bits an entry's attributes record for its file, or -1 for none.
int recorded_mode(zip_uint8_t opsys, zip_uint32_t attributes);

}  // namespace murvek
