#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/release_manifest.hpp"
#include "install/install_record.hpp"

namespace murvek {

// What an update must change in an installed folder.
struct ChangePlan {
  std::vector<std::size_t> fetch;  // manifest entries whose file is missing or differs
  std::vector<std::string> drop;   // files the last release listed, this one does not, unchanged
};

// Compares each of the manifest's files with the folder. A file whose stamp the record still
// holds is taken as recorded; any other is hashed. Files no release listed are never named.
ChangePlan plan_changes(const std::filesystem::path& folder, const GameRelease& manifest,
                        const InstallRecord& record);

// The files the record lists and the manifest does not, still as installed.
std::vector<std::string> dropped_files(const std::filesystem::path& folder,
                                       const GameRelease& manifest, const InstallRecord& record);

// Above this share of the archive, fetching pieces saves too little: the whole is fetched.
inline constexpr double kDeltaShareLimit = 0.6;

}  // namespace murvek
