#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/range_fetch.hpp"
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

// The bytes each wanted entry takes in the archive: from its local header up to the next
// entry's header or the central directory, so that a local extra field of any length and a
// trailing data descriptor are inside. `header_offsets` holds every entry's, in any order.
std::vector<ByteRange> entry_extents(const std::vector<std::uint64_t>& header_offsets,
                                     std::uint64_t directory_start,
                                     const std::vector<std::uint64_t>& wanted);

// Above this share of the archive, fetching pieces saves too little: the whole is fetched.
inline constexpr double kDeltaShareLimit = 0.6;

}  // namespace murvek
