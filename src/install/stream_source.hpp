#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/app_handle.hpp"
#include "common/http.hpp"
#include "common/release_manifest.hpp"
#include "install/archive_source.hpp"
#include "install/install_folder.hpp"
#include "unzip/extract.hpp"
#include "unzip/staging.hpp"

namespace murvek {

// How streaming the archive ended. Neither `staged` nor `failure`: nothing is wrong yet, the
// caller takes the whole archive instead and `reason` says why (never shown to the player).
struct StreamOutcome {
  std::optional<Staging> staged;  // every entry complete and checked, ready to commit
  StagedChanges changes;
  bool described = false;  // the manifest describes this archive: its drops and record apply
  std::string reason;
  std::optional<std::string> failure;
};

// The archive as a stream: its directory first (one range at its end), then its bytes once,
// front to back, each entry decoded into the staging folder as its bytes arrive and checked as
// it ends (CRC-32, and the manifest's SHA-256 where it describes the archive). Only the bytes
// not yet decoded are held on disk. Needs the archive's size from `manifest`; with
// `manifest_signed`, a manifest that does not describe the archive entry by entry sends the
// caller to the whole download, which checks the archive itself. Sends download-progress like
// the whole download, against the archive's bytes.
StreamOutcome stream_archive(const AppHandle& app, const ArchiveOrigin& origin,
                             const std::filesystem::path& target, const GameRelease& manifest,
                             bool manifest_signed, const InstallTempNames& names,
                             const UnpackOptions& unpack);

}  // namespace murvek
