#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/release_manifest.hpp"
#include "install/install_record.hpp"

namespace murvek {

// One file or folder of a release, by its one spelling below the install folder.
struct ReleaseEntry {
  std::string path;  // normal_entry_name of the listed name
  bool folder = false;
  std::uint64_t size = 0;
  std::string sha256;
  int mode = -1;           // the permission bits an install gives the file, -1 for none
  std::size_t listed = 0;  // its place in the manifest
};

// The manifest's entries that an install can place: names that climb out, or land on the
// installer's own names, are left out as the unpacker leaves them out.
std::vector<ReleaseEntry> release_entries(const GameRelease& manifest);

// What bringing a folder to a release changes, all by ReleaseEntry::path.
struct InstallPlan {
  std::vector<ReleaseEntry> entries;
  std::vector<std::size_t> fetch;                  // files missing or with other bytes
  std::vector<std::pair<std::string, int>> modes;  // the same bytes with other permission bits
  std::vector<std::string> drop;                   // see dropped_files
};

// Compares each of the release's files with the folder. A file whose stamp the record still
// holds is taken as recorded; any other is hashed.
InstallPlan plan_install(const std::filesystem::path& folder, std::vector<ReleaseEntry> entries,
                         const InstallRecord& record);

// The files the record lists and the release does not hold as a file, still as installed:
// what the player changed or put there is never named.
std::vector<std::string> dropped_files(const std::filesystem::path& folder,
                                       const std::vector<ReleaseEntry>& entries,
                                       const InstallRecord& record);

// Whether a manifest describes the archive at `archive`: its size, and each entry in order
// with the same name, size and CRC-32. One that does not is not used at all.
bool manifest_describes(const GameRelease& manifest, const std::filesystem::path& archive);

// The record of a folder into which the release's files have just been written: each file that
// is there with the listed size, stamped now, with the listed SHA-256.
InstallRecord record_installed(const std::filesystem::path& folder,
                               const std::vector<ReleaseEntry>& entries,
                               const std::string& version);

// Above this share of the archive, fetching pieces saves too little: the whole is fetched.
inline constexpr double kDeltaShareLimit = 0.6;

}  // namespace murvek
