#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/app_handle.hpp"
#include "common/http.hpp"
#include "common/release_manifest.hpp"
#include "install/archive_source.hpp"
#include "install/install_folder.hpp"

namespace murvek {

// How an update in place ended. When `applied` is false and there is no `failure`, nothing is
// wrong yet: the caller fetches the whole archive instead, and `reason` says why (never shown
// to the player). A `failure` is the commit's refusal, which a whole download would meet too.
struct DeltaOutcome {
  bool applied = false;
  std::string reason;
  std::uint64_t planned = 0;  // bytes the plan fetches
  std::optional<std::string> failure;
};

// Brings `folder`, installed with a record, to `manifest`'s release by fetching only the
// changed entries' bytes of the archive at `origin`: staged and checked against the
// manifest (size, CRC-32, SHA-256; the permission bits are the manifest's), then committed like
// every install (install_commit.hpp). Sends download-progress (against the planned bytes) and
// download-status like the whole download. Leaves the folder marked incomplete for the caller
// to clear once the install is recorded. An unsigned manifest is checked against the archive's
// directory first.
DeltaOutcome update_in_place(const AppHandle& app, const ArchiveOrigin& origin,
                             const std::filesystem::path& folder, const GameRelease& manifest,
                             const InstallTempNames& names, bool manifest_signed);

}  // namespace murvek
