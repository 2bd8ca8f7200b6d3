#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fd_io.hpp"
#include "common/result.hpp"
#include "unzip/folder_tree.hpp"

namespace murvek {

// New files for a folder, written into a fresh folder inside it (so on the same file system)
// and moved into place only once every one of them is complete and checked. Until the commit
// starts, the live files stay exactly as they were.
struct Staging {
  std::filesystem::path target;
  std::string name;  // of the staging folder, directly inside `target`
  Fd target_fd;      // O_PATH of the target folder
  Fd folder_fd;      // O_PATH of the staging folder inside it

  // Where new files are written: folder_tree's open_folders/create_file below this root.
  Target root() const { return Target{folder_fd.get(), 0}; }
};

// What a commit changes, as '/'-joined paths below the target, `.` and `..` resolved.
struct StagedChanges {
  std::vector<std::string> files;    // written into staging at the same path; moved in this order
  std::vector<std::string> folders;  // created in the target when missing
  // Live files that stay as they are but take other permission bits.
  std::vector<std::pair<std::string, int>> modes;
  // Live files to delete before the moves; folders they leave empty go too, unless a staged
  // path needs them.
  std::vector<std::string> removals;
};

// Points a caller may watch, to see what each leaves behind. `count` is the number of entries
// staged or files moved so far. The last two are the install's, after the commit: the record
// saved, and the incomplete marker removed.
enum class StagingStep {
  entry_staged,
  entry_checkpoint,  // a large entry's progress recorded partway
  before_marker,
  file_moved,
  moves_done,
  recorded,
  marker_cleared
};
using StagingObserver = std::function<void(StagingStep step, std::size_t count)>;

struct CommitHooks {
  // Called once every check has passed, just before the first live change; a failure stops the
  // commit with nothing live changed.
  std::function<Status()> before_changes;
  StagingObserver observer;
};

// Creates a fresh, empty staging folder `name` inside the existing `target`; one left by an
// earlier, interrupted run is removed first.
Result<Staging> begin_staging(const std::filesystem::path& target, const std::string& name);

// Moves the staged files into place. First, without changing a live file, every folder on the
// way is created and checked (no link, no file in the way that is not a removal, no folder
// where a file goes unless only removals fill it); then every staged file's data is synced,
// `before_changes` runs (and the target is synced after it), the removals are deleted, the files
// renamed over the live ones one by one and every folder that gained or lost a name synced, so
// that a power cut leaves nothing renamed into place that is not on the disk. On failure before
// `before_changes` nothing live has changed. The staging folder is removed either way.
Status commit_staging(Staging& staging, const StagedChanges& changes,
                      const CommitHooks& hooks = {});

// Removes the staging folder and everything in it; the live files are untouched.
void abort_staging(Staging& staging);

}  // namespace murvek
