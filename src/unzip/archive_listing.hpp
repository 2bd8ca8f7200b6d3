#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/release_manifest.hpp"
#include "common/result.hpp"

namespace murvek {

// One entry of an archive as the launcher's unpacker sees it.
struct ListedEntry {
  // `path` is the entry's normal name (normal_entry_name; a folder's ends in "/"), `mode` the
  // permission bits the unpacker sets on a file, `sha256` that of the unpacked bytes.
  ManifestEntry entry;
  std::string raw_name;  // the archive's own spelling, where it differs from `path`
  bool skipped = false;  // left out: a NUL byte, an absolute or climbing name, no file name
  bool name_has_nul = false;
  bool encrypted = false;
  bool symlink = false;    // recorded as a symbolic link; unpacked as a file holding its target
  std::string unreadable;  // why the unpacker cannot decode it; empty when it can
};

struct ArchiveListing {
  ManifestFile archive;              // the whole file's name, size and SHA-256
  std::vector<ListedEntry> entries;  // in directory order
};

// Every entry of the zip at `archive` in directory order, named, planned and decoded (to hash
// it) as the unpacker does; entries it cannot decode are listed with the reason. Fails with
// "ZIP öffnen fehlgeschlagen: ...", "ZIP lesen fehlgeschlagen: ..." or "ZIP-Eintrag lesen
// fehlgeschlagen: ..." where the unpacker fails before any entry.
Result<ArchiveListing> list_archive(const std::filesystem::path& archive);

// The first two entries (indexes, the earlier first) that reach the same place below the
// folder, also a file and a folder of one name; none when every place is taken once.
std::optional<std::pair<std::size_t, std::size_t>> same_place(const ArchiveListing& listing);

// The game part of a manifest from a listing: the entries the unpacker writes.
GameRelease game_release(const ArchiveListing& listing, const std::string& version);

// list_archive and game_release in one.
Result<GameRelease> describe_archive(const std::filesystem::path& archive,
                                     const std::string& version);

// Whether each file the manifest lists decodes to its SHA-256 from its byte range alone, as a
// launcher that fetches only that range meets it: the local header at the listed offset names
// the entry, and its data ends before the next entry's header. One sentence per problem.
std::vector<std::string> check_entry_ranges(const std::filesystem::path& archive,
                                            const GameRelease& game);

}  // namespace murvek
