#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/release_manifest.hpp"
#include "common/result.hpp"

namespace murvek {

// The game part of a manifest for the zip at `archive`: every entry in directory order with
// its place, method, mode and the SHA-256 of its content (decoded to hash it), and the whole
// file's size and SHA-256. Fails with "ZIP öffnen fehlgeschlagen: ...", "ZIP lesen
// fehlgeschlagen: ..." or "ZIP-Eintrag lesen fehlgeschlagen: ...".
Result<GameRelease> describe_archive(const std::filesystem::path& archive,
                                     const std::string& version);

// Whether each file the manifest lists decodes to its SHA-256 from its byte range alone, as a
// launcher that fetches only that range meets it: the local header at the listed offset names
// the entry, and its data ends before the next entry's header. One sentence per problem.
std::vector<std::string> check_entry_ranges(const std::filesystem::path& archive,
                                            const GameRelease& game);

}  // namespace murvek
