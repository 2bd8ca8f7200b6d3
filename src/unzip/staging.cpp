#include "unzip/staging.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "common/os_error.hpp"

namespace murvek {

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::atomic<StagingObserver> g_observer{nullptr};

// The folder holding a path's last component, opened (and created when missing) below `root`.
// Files come in folder order mostly, so the last folder is kept for the next path.
class ParentFolder {
 public:
  explicit ParentFolder(Target root) : root_(root) {}

  // The folder's descriptor and the file's name in it; -1 with errno set on failure.
  int open(const std::string& path, std::string& name) {
    std::vector<std::string> parts = split_name(path);
    name = parts.back();
    parts.pop_back();
    std::string key = path.substr(0, path.size() - name.size());
    if (fd_ >= 0 && key == key_) return fd_;
    chain_.clear();
    fd_ = open_folders(root_, parts, parts.size(), chain_);
    key_ = fd_ >= 0 ? key : std::string();
    return fd_;
  }

 private:
  Target root_;
  std::string key_;
  std::vector<Fd> chain_;
  int fd_ = -1;
};

// How much of `folders` (a '/'-joined path below `live`) the live tree already holds, walked
// without following links: the length of the prefix that ends with the first missing folder,
// or 0 when every folder is there or one cannot be walked (the moves then report it).
std::size_t missing_prefix(int live, std::string_view folders) {
  Fd held;
  int current = live;
  std::string part;
  for (std::size_t start = 0; start < folders.size();) {
    std::size_t end = std::min(folders.find('/', start), folders.size());
    part.assign(folders.substr(start, end - start));
    int fd = ::openat(current, part.c_str(), kFolderFlags);
    if (fd < 0) return errno == ENOENT ? end : 0;
    held.reset(fd);
    current = fd;
    start = end + 1;
  }
  return 0;
}

// The folders a path lies in, '/'-joined; empty for a path directly in the root.
std::string_view folders_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

Status write_marker(int folder) {
  Fd fd(::openat(folder, kIncompleteMarkerName,
                 O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) return fail("Datei erstellen fehlgeschlagen: " + last_os_error_text());
  static constexpr char kText[] = "Installation nicht abgeschlossen\n";
  if (int err = write_all(fd.get(), kText, sizeof kText - 1))
    return fail("Datei schreiben fehlgeschlagen: " + os_error_text(err));
  // No fsync: it would first write out every freshly staged file (a fifth of a second for a
  // 100 MB game). A killed process loses nothing, and journalling file systems keep the
  // marker's creation ahead of the renames that follow it.
  return ok_status();
}

}  // namespace

bool reserved_install_name(std::string_view first) {
  return first == kStagingFolderName || first == kIncompleteMarkerName ||
         first == kInstallLockName || first == kDownloadTempName;
}

Result<Staging> begin_staging(const fs::path& target) {
  Staging s;
  s.target = target;
  s.target_fd.reset(::open(target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (s.target_fd.get() < 0) return fail("Datei erstellen fehlgeschlagen: " + last_os_error_text());
  std::error_code ec;
  fs::remove_all(target / kStagingFolderName, ec);
  if (::mkdirat(s.target_fd.get(), kStagingFolderName, 0777) != 0)
    return fail("Datei erstellen fehlgeschlagen: " + last_os_error_text());
  s.folder_fd.reset(::openat(s.target_fd.get(), kStagingFolderName, kFolderFlags));
  if (s.folder_fd.get() < 0) return fail("Datei erstellen fehlgeschlagen: " + last_os_error_text());
  return s;
}

void abort_staging(Staging& staging) {
  staging.folder_fd.reset();
  if (staging.target.empty()) return;
  std::error_code ec;
  fs::remove_all(staging.target / kStagingFolderName, ec);
}

Status commit_staging(Staging& staging, const StagedChanges& changes) {
  const Target live{staging.target_fd.get(), 0};
  auto failed = [&](const std::string& message) -> Status {
    abort_staging(staging);
    return fail(message);
  };

  // Staged folders of which the live tree has nothing yet are moved whole, one rename each;
  // what lies below them needs no move of its own. Nothing can be in their way.
  std::unordered_set<std::string_view> whole;
  auto under_whole = [&](std::string_view path) {
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      if (whole.contains(path.substr(0, slash))) return true;
    }
    return whole.contains(path);
  };
  {
    std::string_view checked;  // the last folders found all there
    auto consider = [&](std::string_view folders) {
      if (folders.empty() || folders == checked || under_whole(folders)) return;
      if (std::size_t n = missing_prefix(live.fd, folders)) {
        whole.insert(folders.substr(0, n));
      } else {
        checked = folders;
      }
    };
    for (const std::string& file : changes.files) consider(folders_of(file));
    for (const std::string& folder : changes.folders) consider(folder);
  }

  // Everything that could still refuse is tried before a live file changes.
  for (const std::string& folder : changes.folders) {
    if (under_whole(folder)) continue;
    std::vector<std::string> parts = split_name(folder);
    std::vector<Fd> chain;
    open_folders(live, parts, parts.size(), chain);  // a folder that cannot be made is no error
  }
  {
    ParentFolder parent(live);
    std::string name;
    for (const std::string& file : changes.files) {
      if (under_whole(file)) continue;
      int fd = parent.open(file, name);
      if (fd < 0) return failed("Datei erstellen fehlgeschlagen: " + last_os_error_text());
      struct stat st;
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        return failed("Datei erstellen fehlgeschlagen: " + os_error_text(EISDIR));
    }
  }
  staging_reached(StagingStep::before_marker, changes.files.size());

  if (Status marked = write_marker(staging.target_fd.get()); !marked) return failed(marked.error());

  ParentFolder from(staging.root());
  ParentFolder to(live);
  std::unordered_set<std::string_view> moved;
  std::string name, same_name;
  for (std::string_view folder : whole) {
    std::string path(folder);
    int src = from.open(path, name);
    int dst = src < 0 ? -1 : to.open(path, same_name);
    // Refuses to replace anything that appeared there since it was found missing.
    if (src < 0 || dst < 0 ||
        ::renameat2(src, name.c_str(), dst, name.c_str(), RENAME_NOREPLACE) != 0)
      return failed("Datei erstellen fehlgeschlagen: " + last_os_error_text());
  }
  std::size_t moved_whole = 0;
  for (const std::string& file : changes.files) {
    if (under_whole(file)) {
      ++moved_whole;
      continue;
    }
    if (!moved.insert(file).second) continue;  // an entry the archive holds twice
    int src = from.open(file, name);
    int dst = src < 0 ? -1 : to.open(file, same_name);
    if (src < 0 || dst < 0 || ::renameat(src, name.c_str(), dst, name.c_str()) != 0)
      return failed("Datei erstellen fehlgeschlagen: " + last_os_error_text());
    staging_reached(StagingStep::file_moved, moved_whole + moved.size());
  }
  abort_staging(staging);
  staging_reached(StagingStep::moves_done, moved_whole + moved.size());
  return ok_status();
}

Status mark_incomplete(const fs::path& target) {
  Fd folder(::open(target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return fail("Datei erstellen fehlgeschlagen: " + last_os_error_text());
  return write_marker(folder.get());
}

void clear_incomplete(const fs::path& target) {
  ::unlink((target / kIncompleteMarkerName).c_str());
}

bool install_incomplete(const fs::path& target) {
  struct stat st;
  return ::lstat((target / kIncompleteMarkerName).c_str(), &st) == 0;
}

void observe_staging(StagingObserver observer) { g_observer = observer; }

void staging_reached(StagingStep step, std::size_t count) {
  if (StagingObserver o = g_observer.load(std::memory_order_relaxed)) o(step, count);
}

}  // namespace murvek
