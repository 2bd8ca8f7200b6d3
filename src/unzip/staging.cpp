#include "unzip/staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <thread>
#include <unordered_set>

#include "common/os_error.hpp"
#include "common/player_text.hpp"

namespace murvek {

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

using PathSet = std::unordered_set<std::string_view>;

// The folder holding a path's last component, opened (with `create`, created when missing)
// below `root`. Files come in folder order mostly, so the last folder is kept for the next path.
class ParentFolder {
 public:
  explicit ParentFolder(Target root, bool create = true) : root_(root), create_(create) {}

  // The folder's descriptor and the file's name in it; -1 with errno set on failure.
  int open(const std::string& path, std::string& name) {
    std::vector<std::string> parts = split_name(path);
    name = parts.back();
    parts.pop_back();
    std::string key = path.substr(0, path.size() - name.size());
    if (fd_ >= 0 && key == key_) return fd_;
    chain_.clear();
    fd_ = open_folders(root_, parts, parts.size(), chain_, create_);
    key_ = fd_ >= 0 ? key : std::string();
    return fd_;
  }

 private:
  Target root_;
  bool create_;
  std::string key_;
  std::vector<Fd> chain_;
  int fd_ = -1;
};

// What the live tree holds along a '/'-joined folder path, walked without following links.
struct Walk {
  std::size_t missing = 0;  // length of the prefix ending with the first folder not there yet
  std::size_t blocked = 0;  // length of the prefix ending with what stands in the way
  int error = 0;            // why that cannot be a folder
};

// A regular file that is one of `removals` counts as missing: it goes before the moves.
Walk walk_live(int live, std::string_view folders, const PathSet& removals) {
  Fd held;
  int current = live;
  std::string part;
  for (std::size_t start = 0; start < folders.size();) {
    std::size_t end = std::min(folders.find('/', start), folders.size());
    part.assign(folders.substr(start, end - start));
    struct stat st;
    if (::fstatat(current, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? Walk{end, 0, 0} : Walk{0, end, errno};
    if (!S_ISDIR(st.st_mode)) {
      if (S_ISREG(st.st_mode) && removals.contains(folders.substr(0, end))) return {end, 0, 0};
      return {0, end, S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR};
    }
    int fd = ::openat(current, part.c_str(), kFolderFlags);
    if (fd < 0) return {0, end, errno};
    held.reset(fd);
    current = fd;
    start = end + 1;
  }
  return {};
}

// Whether the live folder `name` in `parent` (at `path`) holds nothing but removals, with
// every folder below it holding at least one, so that the removals leave it empty.
bool only_removals(int parent, const std::string& name, const std::string& path,
                   const PathSet& removals) {
  Fd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return false;
  DIR* dir = ::fdopendir(folder.get());
  if (!dir) return false;
  const int fd = folder.release();  // closed with the stream
  bool ok = true, any = false;
  while (dirent* entry = ::readdir(dir)) {
    std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    any = true;
    struct stat st;
    std::string below = path + "/" + child;
    if (::fstatat(fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
    } else if (S_ISDIR(st.st_mode)) {
      ok = only_removals(fd, child, below, removals);
    } else {
      ok = S_ISREG(st.st_mode) && removals.contains(below);
    }
    if (!ok) break;
  }
  ::closedir(dir);
  return ok && any;
}

// The folders a path lies in, '/'-joined; empty for a path directly in the root.
std::string_view folders_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Every folder a path of `paths` lies in (and, with `themselves`, the paths too).
void add_folders(PathSet& into, const std::vector<std::string>& paths, bool themselves) {
  for (std::string_view p : paths) {
    if (themselves) into.insert(p);
    for (std::string_view f = folders_of(p); !f.empty(); f = folders_of(f)) into.insert(f);
  }
}

Status refused(std::string_view path, int err) {
  return fail(FailureKind::file_create, std::string(path) + ": " + os_error_text(err));
}

// A folder moved whole must never replace anything. Where the file system refuses the flag
// (EINVAL, as FUSE file systems answer), the walk before the changes found the name free and
// the caller's folder lock keeps it so; a last look guards the plain rename.
int rename_new(int from, const char* name, int to) {
  if (::renameat2(from, name, to, name, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  struct stat st;
  if (::fstatat(to, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(from, name, to, name) == 0 ? 0 : errno;
}

// Deletes the removals (never through a link), then the folders that leaves empty, deepest
// first, but none that `keep` names.
void remove_live(int live, const std::vector<std::string>& removals, const PathSet& keep) {
  ParentFolder parent(Target{live, 0}, false);
  std::string name;
  std::vector<std::string_view> emptied;
  for (const std::string& path : removals) {
    int dir = parent.open(path, name);
    if (dir >= 0) ::unlinkat(dir, name.c_str(), 0);
    for (std::string_view f = folders_of(path); !f.empty(); f = folders_of(f))
      if (!keep.contains(f)) emptied.push_back(f);
  }
  std::sort(emptied.begin(), emptied.end(), [](std::string_view a, std::string_view b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/') ||
           (std::count(a.begin(), a.end(), '/') == std::count(b.begin(), b.end(), '/') && a < b);
  });
  emptied.erase(std::unique(emptied.begin(), emptied.end()), emptied.end());
  ParentFolder folders(Target{live, 0}, false);
  for (std::string_view f : emptied) {
    std::string path(f);
    int dir = folders.open(path, name);
    if (dir >= 0) ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);  // fails while not empty
  }
}

void apply_modes(int live, const std::vector<std::pair<std::string, int>>& modes) {
  ParentFolder parent(Target{live, 0}, false);
  std::string name;
  for (const auto& [path, mode] : modes) {
    int dir = parent.open(path, name);
    struct stat st;
    if (dir >= 0 && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode))
      ::fchmodat(dir, name.c_str(), static_cast<mode_t>(mode), 0);
  }
}

// A new mode is the file's own metadata: only the file's fsync makes it durable.
int sync_mode_changes(int live, const std::vector<std::pair<std::string, int>>& modes) {
  ParentFolder parent(Target{live, 0}, false);
  std::string name;
  for (const auto& [path, mode] : modes) {
    int dir = parent.open(path, name);
    Fd file(dir < 0 ? -1 : ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() >= 0 && ::fsync(file.get()) != 0) return errno;
  }
  return 0;
}

Status write_failed(int err) {
  return fail(FailureKind::file_write, os_error_text(err));
}

// The data of every staged file on the disk. Where the kernel passes a syncfs on (disks do),
// one syncfs writes it all out at once: an fdatasync per file would also flush the disk's
// cache once per file. Elsewhere (FUSE) each file is fdatasynced, on a few threads so that the
// waits for the writeback the writers started overlap. Answers 0 or the first errno met, and
// in `whole_fs` whether the syncfs covered every staged name as well.
int sync_staged_files(Target root, const std::vector<std::string>& files, bool& whole_fs) {
  whole_fs = false;
  if (files.empty()) return 0;
  Fd folder(::openat(root.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct statfs fs_info;
  if (folder.get() >= 0 && ::fstatfs(folder.get(), &fs_info) == 0 &&
      fs_info.f_type != FUSE_SUPER_MAGIC && ::syncfs(folder.get()) == 0) {
    whole_fs = true;
    return 0;
  }
  constexpr unsigned kMaxThreads = 8;
  const unsigned threads = static_cast<unsigned>(std::clamp<std::size_t>(
      files.size() / 64, 1,
      std::min(kMaxThreads, std::max(1u, std::thread::hardware_concurrency()))));
  std::atomic<std::size_t> next{0};
  std::atomic<int> error{0};
  auto work = [&] {
    ParentFolder parent(root, false);
    std::string name;
    for (std::size_t i; !error && (i = next++) < files.size();) {
      int dir = parent.open(files[i], name);
      Fd file(dir < 0 ? -1 : ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (file.get() < 0 || ::fdatasync(file.get()) != 0) error = errno ? errno : EIO;
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  return error;
}

// Syncs each of the '/'-joined folders below `root` ("" for `root` itself).
int sync_folders(Target root, const std::set<std::string>& folders) {
  for (const std::string& folder : folders) {
    int err = 0;
    if (folder.empty()) {
      err = sync_folder_at(root.fd, ".");
    } else {
      std::vector<std::string> parts = split_name(folder);
      std::vector<Fd> chain;
      int fd = open_folders(root, parts, parts.size(), chain, false);
      err = fd < 0 ? errno : sync_folder_at(fd, ".");
    }
    // A folder the removals took away, or a file took the place of, has nothing left to sync.
    if (err && err != ENOENT && err != ENOTDIR) return err;
  }
  return 0;
}

// `path` and every folder it lies in, as far up as `stop` (a folder path, kept too; empty: all).
void add_with_folders(std::set<std::string>& into, std::string_view path, std::string_view stop) {
  for (std::string_view f = folders_of(path); !f.empty(); f = folders_of(f)) {
    into.emplace(f);
    if (f == stop) return;
  }
  into.emplace();
}

}  // namespace

Result<Staging> begin_staging(const fs::path& target, const std::string& name) {
  Staging s;
  s.target = target;
  s.name = name;
  s.target_fd.reset(::open(target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (s.target_fd.get() < 0) return fail(FailureKind::file_create, last_os_error_text());
  remove_tree_at(s.target_fd.get(), name.c_str());
  if (::mkdirat(s.target_fd.get(), name.c_str(), 0777) != 0)
    return fail(FailureKind::file_create, last_os_error_text());
  s.folder_fd.reset(::openat(s.target_fd.get(), name.c_str(), kFolderFlags));
  if (s.folder_fd.get() < 0) return fail(FailureKind::file_create, last_os_error_text());
  return s;
}

void abort_staging(Staging& staging) {
  staging.folder_fd.reset();
  if (staging.target_fd.get() < 0 || staging.name.empty()) return;
  remove_tree_at(staging.target_fd.get(), staging.name.c_str());
}

Status commit_staging(Staging& staging, const StagedChanges& changes, const CommitHooks& hooks) {
  const Target live{staging.target_fd.get(), 0};
  auto failed = [&](Status why) -> Status {
    abort_staging(staging);
    return why;
  };
  auto reached = [&](StagingStep step, std::size_t count) {
    if (hooks.observer) hooks.observer(step, count);
  };
  const PathSet removals(changes.removals.begin(), changes.removals.end());

  // Staged folders of which the live tree has nothing yet are moved whole, one rename each;
  // what lies below them needs no move of its own. Nothing can be in their way.
  PathSet whole;
  auto under_whole = [&](std::string_view path) {
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      if (whole.contains(path.substr(0, slash))) return true;
    }
    return whole.contains(path);
  };
  {
    std::string_view checked;  // the last folders found all there
    // A folder entry that cannot be made is no error; the folders a file goes into are.
    auto consider = [&](std::string_view folders, bool for_file) -> Status {
      if (folders.empty() || folders == checked || under_whole(folders)) return ok_status();
      Walk w = walk_live(live.fd, folders, removals);
      if (w.error) return for_file ? refused(folders.substr(0, w.blocked), w.error) : ok_status();
      if (w.missing) {
        whole.insert(folders.substr(0, w.missing));
      } else {
        checked = folders;
      }
      return ok_status();
    };
    for (const std::string& file : changes.files)
      if (Status s = consider(folders_of(file), true); !s) return failed(s);
    for (const std::string& folder : changes.folders) consider(folder, false);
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
      if (fd < 0) return failed(refused(folders_of(file), errno));
      struct stat st;
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
          !only_removals(fd, name, file, removals))
        return failed(refused(file, EISDIR));
    }
  }
  // Nothing staged may take a live name before its data is on the disk: a power cut after the
  // rename would leave the name on an empty or short file. Folders moved whole take their
  // entries along, so those must be on the disk as well.
  bool whole_fs = false;
  if (int err = sync_staged_files(staging.root(), changes.files, whole_fs))
    return failed(write_failed(err));
  if (!whole_fs) {
    std::set<std::string> moved_along;
    auto add_below_whole = [&](const std::string& path) {
      for (std::string_view f = folders_of(path); !f.empty(); f = folders_of(f)) {
        if (!under_whole(f)) return;
        moved_along.emplace(f);
      }
    };
    for (const std::string& file : changes.files) add_below_whole(file);
    for (const std::string& folder : changes.folders) {
      if (under_whole(folder)) moved_along.emplace(folder);
      add_below_whole(folder);
    }
    if (int err = sync_folders(staging.root(), moved_along)) return failed(write_failed(err));
  }
  reached(StagingStep::before_marker, changes.files.size());
  if (hooks.before_changes) {
    if (Status ready = hooks.before_changes(); !ready) return failed(ready);
    // The marker must be on the disk before any rename that it speaks for.
    if (int err = sync_folder_at(live.fd, ".")) return failed(write_failed(err));
  }

  if (!changes.removals.empty()) {
    PathSet keep;  // folders the new state holds
    add_folders(keep, changes.files, false);
    add_folders(keep, changes.folders, true);
    remove_live(live.fd, changes.removals, keep);
  }

  ParentFolder from(staging.root());
  ParentFolder to(live);
  std::unordered_set<std::string_view> moved;
  std::string name, same_name;
  for (std::string_view folder : whole) {
    std::string path(folder);
    int src = from.open(path, name);
    int dst = src < 0 ? -1 : to.open(path, same_name);
    int err = src < 0 || dst < 0 ? errno : rename_new(src, name.c_str(), dst);
    if (err) return failed(refused(path, err));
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
      return failed(fail(FailureKind::file_create, last_os_error_text()));
    reached(StagingStep::file_moved, moved_whole + moved.size());
  }
  apply_modes(live.fd, changes.modes);

  // Every folder that gained or lost a name, synced before the caller records the install.
  std::set<std::string> changed{std::string()};
  for (std::string_view folder : whole) add_with_folders(changed, folder, folders_of(folder));
  for (std::string_view file : moved) add_with_folders(changed, file, folders_of(file));
  for (const std::string& file : changes.removals) add_with_folders(changed, file, {});
  for (const std::string& folder : changes.folders)
    if (!under_whole(folder)) add_with_folders(changed, folder, folders_of(folder));
  if (int err = sync_folders(live, changed)) return failed(write_failed(err));
  if (int err = sync_mode_changes(live.fd, changes.modes)) return failed(write_failed(err));
  abort_staging(staging);
  reached(StagingStep::moves_done, moved_whole + moved.size());
  return ok_status();
}

}  // namespace murvek
