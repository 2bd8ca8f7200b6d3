#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/release_manifest.hpp"
#include "common/result.hpp"

namespace murvek {

// Kept in the game folder, so it travels with the folder and never lives in settings.json.
inline constexpr const char* kInstallRecordName = ".murvek-installed.json";

// Size and modification time of a regular file, as the record compares them.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// One file as it was installed: its stamp then, and the content's SHA-256.
struct RecordedFile {
  std::string path;
  FileStamp stamp;
  std::string sha256;
};

// The files the last install put into the folder: what the release listed, no more.
struct InstallRecord {
  std::string version;
  std::vector<RecordedFile> files;
};

// The stamp of the regular file at `path` (a link is not followed); none for anything else.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path);

// None when the folder has no record or one we cannot read. Paths are read in their one
// spelling (normal_entry_name), whatever an older record wrote.
std::optional<InstallRecord> load_install_record(const std::filesystem::path& folder);

// Replaces the record whole (temporary file, fsync, rename).
Status save_install_record(const std::filesystem::path& folder, const InstallRecord& record);

}  // namespace murvek
