#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/release_layout.hpp"
#include "common/result.hpp"

// release.json: what one release consists of, byte for byte. The publisher signs it; a launcher
// with built-in keys acts on nothing it does not list.
namespace murvek {

// A change that older readers would misread gets a new number; added keys do not.
inline constexpr std::uint32_t kManifestFormat = 1;

// A served file: its name under the base URL, its length and its SHA-256 (64 lower-case hex).
struct ManifestFile {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
};

// One entry of the game archive, in central-directory order.
struct ManifestEntry {
  std::string path;  // the entry name as stored; folders end in "/"
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t crc32 = 0;
  std::string sha256;        // of the unpacked content (of nothing for a folder)
  std::uint16_t method = 0;  // the zip compression method number
  std::uint64_t local_header_offset = 0;
  std::optional<std::uint32_t> mode;  // the Unix mode the entry records, when it records one
};

struct GameRelease {
  std::string version;  // what the game's version.txt says
  ManifestFile archive;
  std::vector<ManifestEntry> entries;
};

struct LauncherRelease {
  std::string version;  // what the AppImage's launcher calls itself
  ManifestFile appimage;
};

struct ReleaseManifest {
  std::uint32_t format = kManifestFormat;
  std::uint64_t sequence = 0;  // grows with every release; players never accept a lower one
  std::int64_t expires = 0;    // Unix time in seconds; a launcher takes nothing after it
  std::string key_id;          // the signing key (release_signature.hpp)
  GameRelease game;
  LauncherRelease launcher;
  // Further base URLs that hold the archive and the AppImage as the primary does; the manifest
  // and the version files come from the primary alone. Written only when there are some, so
  // older readers meet a key they ignore.
  std::vector<std::string> mirrors;
};

// The manifest as JSON text (two-space indent, final line break). Readers must not depend on
// the layout: the signature covers the bytes, whatever they are.
std::string write_manifest(const ReleaseManifest& manifest);

// Reads manifest text; keys it does not know are ignored. Fails with a German reason naming
// the key that is missing or wrong ("Release-Manifest: …").
Result<ReleaseManifest> read_manifest(std::string_view text);

// 64 lower-case hex digits.
bool is_sha256_hex(std::string_view text);

}  // namespace murvek
