#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace murvek {

// One file or folder of the game archive as the release lists it.
struct ManifestEntry {
  std::string path;  // the entry's name in the archive; folders end in "/"
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
  std::uint32_t crc32 = 0;
  std::string sha256;  // lower-case hex of the content; empty for folders
  int method = 0;      // the zip compression method
  std::uint64_t header_offset = 0;
};

// What a release says about its game archive.
struct ReleaseManifest {
  std::string game_version;
  std::uint64_t archive_size = 0;
  std::string archive_sha256;
  std::vector<ManifestEntry> entries;
};

inline bool is_folder_entry(const ManifestEntry& e) { return e.path.ends_with('/'); }

// The manifest's game part; none when the text is not a manifest we can use.
std::optional<ReleaseManifest> parse_release_manifest(std::string_view json);

// The game part as JSON, in the form parse_release_manifest reads.
std::string release_manifest_json(const ReleaseManifest& manifest);

// What a manifest lists about the zip at `archive`: every entry in directory order with its
// place, method and the SHA-256 of its content (decoded to hash it). Fails with "ZIP lesen
// fehlgeschlagen: ..." or "ZIP-Eintrag lesen fehlgeschlagen: ...".
Result<ReleaseManifest> describe_archive(const std::filesystem::path& archive,
                                         const std::string& version);

}  // namespace murvek
