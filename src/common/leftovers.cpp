/*
 * Removes temporary files that an interrupted run left in a folder, and lets writers mark theirs
 * as in use. The two sides meet in flock: the writer's shared lock makes the sweep's exclusive
 * attempt fail.
 */
#include "common/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "common/fd_io.hpp"

namespace murvek {

int sweep_leftovers(const std::filesystem::path& folder,
                    const std::function<bool(std::string_view name)>& ours,
                    std::chrono::seconds min_age) {
  Fd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return 0;
  DIR* dir = ::fdopendir(dir_fd.get());
  if (!dir) return 0;
  dir_fd.release();  // the stream owns it now
  const int folder_fd = ::dirfd(dir);
  const std::time_t now = std::time(nullptr);
  int removed = 0;
  while (dirent* e = ::readdir(dir)) {
    if (!ours(e->d_name)) continue;
    // The checks and the lock below apply to this open file. O_NOFOLLOW refuses a symbolic link,
    // and O_NONBLOCK keeps a FIFO without a writer from blocking the open.
    Fd file(::openat(folder_fd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid() || now - st.st_mtime < min_age.count())
      continue;
    // A writer of ours holds its file locked while it works on it.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::unlinkat(folder_fd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

void lock_while_writing(int fd) { ::flock(fd, LOCK_SH | LOCK_NB); }

}  // namespace murvek
