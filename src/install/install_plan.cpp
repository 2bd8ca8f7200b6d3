/*
 * Works out how a game folder differs from a release, so that an install need only fetch,
 * re-permission or remove what differs. A manifest goes through release_entries into plan_install,
 * which compares the listed files with the disk and the last record; record_installed turns such
 * entries into the record the next plan starts from. A file whose size and modification time still
 * match its row keeps the recorded SHA-256 and is not read again. The code here only reads the
 * folder.
 */
#include "install/install_plan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/fd_io.hpp"
#include "common/sha256.hpp"
#include "install/install_folder.hpp"
#include "unzip/entry_name.hpp"
#include "unzip/entry_plan.hpp"
#include "unzip/folder_tree.hpp"
#include "unzip/zip_reader.hpp"

namespace murvek {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> hash_file(const fs::path& path) {
  // O_NOFOLLOW makes the open fail on a symbolic link, so a link put in a file's place is never
  // hashed as that file.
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
  if (only_size && stamp->size != *only_size) return std::string();  // differs without hashing
  return hash_file(path);
}

int mode_of(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  // Keeps the set-id and sticky bits along with rwx and cuts off the file type. The -1 above
  // equals no wanted mode, so a failed lstat counts as a difference.
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace

std::vector<ReleaseEntry> release_entries(const GameRelease& manifest) {
  std::vector<ReleaseEntry> out;
  for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
    const ManifestEntry& e = manifest.entries[i];
    const bool folder = e.path.ends_with('/');
    if (e.path.find('\0') != std::string::npos || !usable_name(e.path, folder)) continue;
    std::string path = normal_entry_name(e.path);
    // Only the first path component is tested: "data/a.bin" gives "data", and a name without a
    // slash is tested whole, since find then returns npos.
    if (path.empty() || reserved_install_name(std::string_view(path).substr(0, path.find('/'))))
      continue;
    // i is the place in the manifest, not in out: once entry 0 is skipped, entry 1 lands at out[0]
    // with listed 1.
    out.push_back({std::move(path), folder, e.uncompressed_size, e.sha256,
                   e.mode ? permission_bits(*e.mode) : -1, i});
  }
  return out;
}

InstallPlan plan_install(const fs::path& folder, std::vector<ReleaseEntry> entries,
                         const InstallRecord& record) {
  std::unordered_map<std::string_view, const RecordedFile*> recorded;
  // The keys are views into record.files, which must stay unchanged while the map is used. Of two
  // rows with one path the later wins.
  for (const RecordedFile& f : record.files) recorded[f.path] = &f;
  InstallPlan plan;
  plan.entries = std::move(entries);
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    const ReleaseEntry& e = plan.entries[i];
    if (e.folder) continue;
    auto it = recorded.find(e.path);
    const fs::path live = folder / e.path;
    std::optional<std::string> sha =
        current_sha(live, it == recorded.end() ? nullptr : it->second, e.size);
    if (!sha || *sha != e.sha256) {
      // An index into plan.entries, not into the manifest. A file to be fetched is not listed in
      // modes as well.
      plan.fetch.push_back(i);
    } else if (e.mode >= 0 && mode_of(live) != e.mode) {
      plan.modes.emplace_back(e.path, e.mode);
    }
  }
  plan.drop = dropped_files(folder, plan.entries, record);
  return plan;
}

std::vector<std::string> dropped_files(const fs::path& folder,
                                       const std::vector<ReleaseEntry>& entries,
                                       const InstallRecord& record) {
  std::unordered_set<std::string_view> held;
  for (const ReleaseEntry& e : entries)
    if (!e.folder) held.insert(e.path);
  std::vector<std::string> drop;
  for (const RecordedFile& f : record.files) {
    if (held.contains(f.path)) continue;
    // Without a size to compare, a changed stamp always leads to hashing: a file merely touched is
    // still dropped, an edited or unreadable one stays.
    std::optional<std::string> sha = current_sha(folder / f.path, &f, std::nullopt);
    if (sha && *sha == f.sha256) drop.push_back(f.path);
  }
  return drop;
}

bool manifest_describes(const GameRelease& manifest, const fs::path& archive) {
  Fd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 ||
      static_cast<std::uint64_t>(st.st_size) != manifest.archive.size)
    return false;
  Result<Zip> za = open_zip(fd.get(), static_cast<zip_uint64_t>(st.st_size));
  if (!za) return false;
  zip_t* z = za.value().get();
  // With equal counts the loop below covers the whole archive, so an extra entry at its end cannot
  // go unnoticed.
  if (static_cast<std::uint64_t>(zip_get_num_entries(z, 0)) != manifest.entries.size())
    return false;
  for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
    const ManifestEntry& e = manifest.entries[i];
    zip_stat_t zs;
    if (zip_stat_index(z, i, 0, &zs) != 0 || !zs.name ||
        normal_entry_name(zs.name) != normal_entry_name(e.path) || zs.size != e.uncompressed_size ||
        zs.crc != e.crc32)
      return false;
  }
  return true;
}

InstallRecord record_installed(const fs::path& folder, const std::vector<ReleaseEntry>& entries,
                               const std::string& version) {
  InstallRecord record;
  record.version = version;
  std::unordered_map<std::string_view, std::size_t> at;  // one row per path, the last listed
  for (const ReleaseEntry& e : entries) {
    if (e.folder) continue;
    std::optional<FileStamp> stamp = stamp_of(folder / e.path);
    // A file left out here has no row, so the next plan judges it by its size and bytes alone.
    if (!stamp || stamp->size != e.size) continue;
    // For the paths a, b, a the third emplace finds index 0 and row 0 is overwritten. The keys
    // view the entries' paths because growing record.files would move its strings.
    auto [it, fresh] = at.emplace(e.path, record.files.size());
    if (fresh)
      record.files.push_back({e.path, *stamp, e.sha256});
    else
      record.files[it->second] = {e.path, *stamp, e.sha256};
  }
  return record;
}

}  // namespace murvek
