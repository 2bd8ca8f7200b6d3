#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/app_handle.hpp"
#include "common/http.hpp"
#include "common/release_manifest.hpp"

namespace murvek {

// How an update in place ended. When `applied` is false nothing is wrong yet: the caller
// fetches the whole archive instead, and `reason` says why (never shown to the player).
struct DeltaOutcome {
  bool applied = false;
  std::string reason;
  std::uint64_t planned = 0;  // bytes the plan fetches
};

// Brings `folder`, installed with a record, to `manifest`'s release by fetching only the
// changed entries' bytes of the archive at `archive_url`: staged and checked against the
// manifest's SHA-256, then moved into place under the marker; files the last release listed
// and this one dropped are deleted when unchanged. Sends download-progress (against the
// planned bytes) and download-status like the whole download. Leaves the folder marked
// incomplete (unzip/staging.hpp) for the caller to clear once the install is recorded.
DeltaOutcome update_in_place(const AppHandle& app, const std::string& archive_url,
                             const std::filesystem::path& folder, const GameRelease& manifest,
                             const HttpOptions& options = {});

// Deletes `paths` (below `folder`, never through a link); what is missing is fine.
void delete_dropped(const std::filesystem::path& folder, const std::vector<std::string>& paths);

}  // namespace murvek
