/*
 * Walks slash-separated entry names one component at a time, relative to open descriptors, so that
 * no step below the root follows a symbolic link. A name must pass usable_name before its
 * split_name parts go to open_folders, which handles `..` without checking the depth again. The
 * folder descriptor that comes back is what create_file works in.
 */
#include "install/folder_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace murvek {

// Depth counts the real components still open: "a/../../b" goes 1, 0 and is refused at the second
// `..`, while "a/../b" passes.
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

std::vector<std::string> split_name(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // `<=` gives a trailing slash its final empty part: "a/" becomes "a" and "".
  while (start <= name.size()) {
    std::size_t end = std::min(name.find('/', start), name.size());
    parts.emplace_back(name.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

int open_folders(Target root, const std::vector<std::string>& parts, std::size_t count,
                 std::vector<Fd>& chain) {
  if (root.fd < 0) {
    errno = root.error;
    return -1;
  }
  // The returned descriptor belongs to `chain`, or to the root when that is empty, so `chain` must
  // outlive its use.
  auto current = [&] { return chain.empty() ? root.fd : chain.back().get(); };
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& part = parts[i];
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // The name check keeps this inside the tree walked so far.
      chain.pop_back();
      continue;
    }
    constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(current(), part.c_str(), kFlags);
    // The result of mkdirat is ignored because the second open decides: a folder another thread
    // made in between is just as good.
    if (fd < 0 && errno == ENOENT) {
      ::mkdirat(current(), part.c_str(), 0777);
      fd = ::openat(current(), part.c_str(), kFlags);
    }
    if (fd < 0) {
      int err = errno;
      struct stat st;
      // With these flags a link fails as ENOTDIR, like a plain file; ELOOP tells the two apart for
      // the caller.
      if (err == ENOTDIR && ::fstatat(current(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        err = ELOOP;
      }
      errno = err;
      return -1;
    }
    chain.emplace_back(fd);
  }
  return current();
}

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
  // O_EXCL makes this fail if something took the name again after the unlink.
  return ::openat(folder, name, kFlags | O_EXCL, 0666);
}

}  // namespace murvek
