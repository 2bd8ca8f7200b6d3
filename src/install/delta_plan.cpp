/*
 * Decides what an update fetches and deletes by comparing the folder with the new manifest and the
 * old install record. Both lists rest on current_sha, which tries the recorded stamp first, then
 * the size, and reads the file last. Nothing in the folder is changed here.
 */
#include "install/delta_plan.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/fd_io.hpp"
#include "common/sha256.hpp"
#include "unzip/folder_tree.hpp"

namespace murvek {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> hash_file(const fs::path& path) {
  // With O_NOFOLLOW a symbolic link as the last path part fails to open and gives no digest.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::string hex;
  if (!sha256_of_fd(fd.get(), hex)) return std::nullopt;
  return hex;
}

// The content's SHA-256 as far as it can be known: the record's while the stamp holds.
std::optional<std::string> current_sha(const fs::path& path, const RecordedFile* recorded,
                                       std::optional<std::uint64_t> only_size) {
  std::optional<FileStamp> stamp = stamp_of(path);
  if (!stamp) return std::nullopt;
  if (recorded && recorded->stamp == *stamp) return recorded->sha256;
  // A file of 10 bytes where the manifest says 12 is settled here; dropped_files passes no size,
  // so there a stale stamp leads to hashing.
  if (only_size && stamp->size != *only_size) return std::string();  // differs without hashing
  return hash_file(path);
}

}  // namespace

ChangePlan plan_changes(const fs::path& folder, const GameRelease& manifest,
                        const InstallRecord& record) {
  std::unordered_map<std::string, const RecordedFile*> recorded;
  for (const RecordedFile& f : record.files) recorded[f.path] = &f;
  ChangePlan plan;
  for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
    const ManifestEntry& e = manifest.entries[i];
    if (is_folder_entry(e) || !usable_name(e.path, false)) continue;
    auto it = recorded.find(e.path);
    std::optional<std::string> sha = current_sha(
        folder / e.path, it == recorded.end() ? nullptr : it->second, e.uncompressed_size);
    // A missing or unreadable file has no digest and is fetched like a changed one.
    if (!sha || *sha != e.sha256) plan.fetch.push_back(i);
  }
  plan.drop = dropped_files(folder, manifest, record);
  return plan;
}

std::vector<std::string> dropped_files(const fs::path& folder, const GameRelease& manifest,
                                       const InstallRecord& record) {
  std::unordered_set<std::string> listed;
  for (const ManifestEntry& e : manifest.entries) listed.insert(e.path);
  std::vector<std::string> drop;
  for (const RecordedFile& f : record.files) {
    if (listed.contains(f.path)) continue;
    std::optional<std::string> sha = current_sha(folder / f.path, &f, std::nullopt);
    // Edited, missing or unreadable files stay off the list, so a player's own changes are not
    // deleted.
    if (sha && *sha == f.sha256) drop.push_back(f.path);
  }
  return drop;
}

}  // namespace murvek
