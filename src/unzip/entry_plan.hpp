#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "unzip/central_directory.hpp"
#include "unzip/entry_decoders.hpp"
#include "unzip/folder_tree.hpp"
#include "unzip/staging.hpp"

namespace murvek {

// What is decided about an entry before anything is written; the rest is in its record.
struct EntryPlan {
  bool skip = false;  // an unusable name: left out without a message
  // A file named as a folder (empty, or ending in `.` or `..`): it cannot be made, and the entry
  // fails where it comes.
  bool nameless = false;
  bool folder = false;
  bool plain = false;  // its folders can be walked with a FolderWalk
  Decoder decoder = Decoder::reader;
  std::int16_t mode = -1;  // permission bits to set, -1 for none
};

std::vector<EntryPlan> plan_entries(const ZipDirectory& dir);

// The permission bits a file gets from a Unix `mode`, or -1 for none. Set-id and sticky bits
// from a downloaded archive are never applied, and a mode without any permission bit counts as
// none: the player could not even read the file.
int permission_bits(std::uint32_t mode);

// The folder part of a file's name, or a folder entry's whole name without its slash.
std::string_view folders_of(std::string_view name, bool folder);

// Every usable entry's path below the target, with `.` and inner `..` resolved, in one string.
struct ResolvedPaths {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // per entry: offset, size

  std::string_view path(std::size_t i) const {
    return std::string_view(text).substr(spans[i].first, spans[i].second);
  }
};

ResolvedPaths resolve_paths(const ZipDirectory& dir, const std::vector<EntryPlan>& plans);

// Whether the new files fit on the file system of `root` beside the ones they replace.
Status check_space(const std::vector<EntryPlan>& plans, const ResolvedPaths& paths,
                   const ZipDirectory& dir, Target root);

// Whether entries can be unpacked in any order with the same result.
bool order_free(const std::vector<EntryPlan>& plans, const ResolvedPaths& paths);

// What a commit of these plans changes below the target.
StagedChanges changes_of(const ZipDirectory& dir, const std::vector<EntryPlan>& plans,
                         const ResolvedPaths& paths);

}  // namespace murvek
