/*
 * Turns the slash-separated names of archive entries into open folders and files below a root
 * descriptor. A name must pass `usable_name` first, since the later steps rely on its `..` check.
 * Its folders are then opened one component at a time, by `FolderWalk` for plain paths or by
 * `split_name` and `open_folders` for the rest, and `create_file` makes the file in the last one.
 * Failures come back as -1 with the cause in errno, while `remove_tree_at` returns the error
 * number itself.
 */
#include "unzip/folder_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/fd_io.hpp"

namespace murvek {

// Counts how deep the walk stands after each component: "a/../b" passes, "a/../../b" fails at the
// second `..`. A file also needs a real last component, so "a/" and "" pass only for a folder.
bool usable_name(std::string_view name, bool folder) {
  if (!name.empty() && name.front() == '/') return false;
  std::size_t depth = 0;
  std::size_t start = 0;
  std::string_view part;
  while (start <= name.size()) {
    std::size_t end = std::min(name.find('/', start), name.size());
    part = name.substr(start, end - start);
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return folder || !(part.empty() || part == "." || part == "..");
}

// Empty components are kept: "a//b/" gives "a", "", "b", "". The last part is thus what follows
// the last slash, which lets a caller drop a file's own name by leaving out one part.
std::vector<std::string> split_name(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = std::min(name.find('/', start), name.size());
    parts.emplace_back(name.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

namespace {

// With O_PATH alone, O_NOFOLLOW would open a link itself; O_DIRECTORY makes that fail with
// ENOTDIR.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens the folder `name` in `parent`, creating it when missing and `create`; a link there is
// refused.
int open_folder(int parent, const char* name, bool create = true) {
  int fd = ::openat(parent, name, kFolderFlags);
  // The result of mkdirat is not needed: another worker may have made the same folder meanwhile,
  // and the second open decides.
  if (fd < 0 && errno == ENOENT && create) {
    ::mkdirat(parent, name, 0777);
    fd = ::openat(parent, name, kFolderFlags);
  }
  if (fd < 0) {
    // Saved because fstatat may overwrite errno. A link is reported as ELOOP, to tell it from a
    // plain file in the way.
    int err = errno;
    struct stat st;
    if (err == ENOTDIR && ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      err = ELOOP;
    }
    errno = err;
  }
  return fd;
}

}  // namespace

// `chain` owns the opened folders, so the returned descriptor lasts only as long as it does. `..`
// drops the last one instead of being opened: "a/b/../c" makes a, a/b and a/c.
int open_folders(Target root, const std::vector<std::string>& parts, std::size_t count,
                 std::vector<Fd>& chain, bool create) {
  if (root.fd < 0) {
    errno = root.error;
    return -1;
  }
  auto current = [&] { return chain.empty() ? root.fd : chain.back().get(); };
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& part = parts[i];
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // The name check keeps this inside the tree walked so far.
      chain.pop_back();
      continue;
    }
    int fd = open_folder(current(), part.c_str(), create);
    if (fd < 0) return -1;
    chain.emplace_back(fd);
  }
  return current();
}

// False for an empty path too, so callers test for that themselves.
bool plain_path(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// `chain_[i]` is the folder whose path is the first `ends_[i]` characters of `path_`. After
// "a/b/c" the ends are 1, 3, 5; for "a/bx" only "a" is kept, since "a/b" is not followed by a
// slash there. The descriptor stays owned by the walk, and a later call may close it.
int FolderWalk::open(Target root, std::string_view path) {
  if (root.fd < 0) {
    errno = root.error;
    return -1;
  }
  if (path.empty()) return root.fd;
  // Keep the folders that both paths share.
  std::size_t keep = 0;
  while (keep < ends_.size()) {
    std::size_t end = ends_[keep];
    if (end > path.size() || path.substr(0, end) != std::string_view(path_).substr(0, end) ||
        (end < path.size() && path[end] != '/')) {
      break;
    }
    ++keep;
  }
  chain_.erase(chain_.begin() + static_cast<std::ptrdiff_t>(keep), chain_.end());
  ends_.resize(keep);
  path_.resize(keep ? ends_.back() : 0);
  std::size_t start = keep ? ends_.back() + 1 : 0;
  std::string part;
  while (start < path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    part.assign(path.substr(start, end - start));
    int fd = open_folder(chain_.empty() ? root.fd : chain_.back().get(), part.c_str());
    if (fd < 0) return -1;
    chain_.emplace_back(fd);
    // All three members grow together after a successful open, so a failure midway leaves a walk
    // that can be reused.
    ends_.push_back(end);
    path_.assign(path.substr(0, end));
    start = end + 1;
  }
  return chain_.empty() ? root.fd : chain_.back().get();
}

// An existing file is emptied and reused, but a link is removed and replaced, leaving its
// destination untouched.
int create_file(int folder, const char* name) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(folder, name, kFlags, 0666);
  if (fd >= 0 || errno != ELOOP) return fd;
  struct stat st;
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode) ||
      ::unlinkat(folder, name, 0) != 0) {
    errno = ELOOP;
    return -1;
  }
  // O_EXCL makes this fail if something new has taken the name since the unlink.
  return ::openat(folder, name, kFlags | O_EXCL, 0666);
}

// Empties the folder depth first, as only an empty one can be removed. The first error stops it,
// with the remaining content left in place.
int remove_tree_at(int parent_fd, const char* name) {
  Fd folder(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return errno;
  DIR* dir = ::fdopendir(folder.get());
  if (!dir) return errno;
  const int fd = folder.release();  // closed with the stream
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only a cleared errno tells them apart.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      err = errno;
      break;
    }
    std::string_view child = entry->d_name;
    if (child == "." || child == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    // Some file systems do not report the type. Links count as non-folders either way, so they are
    // unlinked and not entered.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        err = errno;
        break;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      err = remove_tree_at(fd, entry->d_name);
    } else if (::unlinkat(fd, entry->d_name, 0) != 0) {
      err = errno;
    }
    if (err != 0) break;
  }
  ::closedir(dir);
  if (err != 0) return err;
  return ::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace murvek
