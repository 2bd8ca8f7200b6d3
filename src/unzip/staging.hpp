#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd_io.hpp"
#include "common/result.hpp"
#include "unzip/folder_tree.hpp"

namespace murvek {

// Names the installer keeps for itself directly inside an install folder. Archive entries that
// would land on one of them are skipped like any other unusable name.
inline constexpr const char* kStagingFolderName = "_download_staging";
inline constexpr const char* kIncompleteMarkerName = "_install_incomplete";
inline constexpr const char* kInstallLockName = "_install.lock";
inline constexpr const char* kDownloadTempName = "_download_temp.zip";

// Whether `first` (the first component of a path below the install folder, `.` and `..`
// resolved) is one of those names.
bool reserved_install_name(std::string_view first);

// New files for an install folder, written into a fresh folder inside it (so on the same file
// system) and moved into place only once every one of them is complete and checked. Until the
// commit starts, the live files stay exactly as they were.
struct Staging {
  std::filesystem::path target;
  Fd target_fd;  // O_PATH of the install folder
  Fd folder_fd;  // O_PATH of the staging folder inside it

  // Where new files are written: folder_tree's open_folders/create_file below this root.
  Target root() const { return Target{folder_fd.get(), 0}; }
};

// What a commit changes, as '/'-joined paths below the install folder, `.` and `..` resolved.
struct StagedChanges {
  std::vector<std::string> files;    // written into staging at the same path; moved in this order
  std::vector<std::string> folders;  // created in the install folder when missing
};

// Creates a fresh, empty staging folder inside the existing `target`; a staging folder
// left by an earlier, interrupted run is removed first.
Result<Staging> begin_staging(const std::filesystem::path& target);

// Moves the staged files into place. First, without changing a live file, every folder on the
// way is created and checked (no link, no file in the way); then the incomplete marker is set
// and the files are renamed over the live ones one by one. The marker stays set: the caller
// clears it once the install is recorded. On failure before the marker nothing live has
// changed; after it, the folder stays marked. The staging folder is removed either way.
Status commit_staging(Staging& staging, const StagedChanges& changes);

// Removes the staging folder and everything in it; the live files are untouched.
void abort_staging(Staging& staging);

// The marker of an install that began changing live files and has not been recorded yet.
Status mark_incomplete(const std::filesystem::path& target);
void clear_incomplete(const std::filesystem::path& target);
bool install_incomplete(const std::filesystem::path& target);

// Points a test may stop a process at, to see what each leaves behind. `count` is the number of
// entries staged or files moved so far.
enum class StagingStep { entry_staged, before_marker, file_moved, moves_done };
using StagingObserver = void (*)(StagingStep step, std::size_t count);
void observe_staging(StagingObserver observer);
void staging_reached(StagingStep step, std::size_t count);

}  // namespace murvek
