#include "install/install_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/leftovers.hpp"
#include "common/os_error.hpp"
#include "common/player_text.hpp"
#include "unzip/folder_tree.hpp"

namespace murvek {

namespace fs = std::filesystem;

namespace {

Status write_marker(int folder) {
  Fd fd(::openat(folder, kIncompleteMarkerName,
                 O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) return fail(FailureKind::file_create, last_os_error_text());
  const std::string_view text = notice_text(NoticeKind::install_incomplete);
  if (int err = write_all(fd.get(), text.data(), text.size()))
    return fail(FailureKind::file_write, os_error_text(err));
  // Only its name matters: the commit syncs the folder before the first rename.
  return ok_status();
}

}  // namespace

Status mark_incomplete(const fs::path& target) {
  Fd folder(::open(target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return fail(FailureKind::file_create, last_os_error_text());
  return write_marker(folder.get());
}

Status mark_incomplete_at(int folder_fd) { return write_marker(folder_fd); }

void clear_incomplete(const fs::path& target) {
  // Synced, or a power cut soon after would bring the marker back and offer a needless repair.
  if (::unlink((target / kIncompleteMarkerName).c_str()) == 0) sync_folder(target);
}

bool install_incomplete(const fs::path& target) {
  struct stat st;
  return ::lstat((target / kIncompleteMarkerName).c_str(), &st) == 0;
}

InstallTempNames install_temp_names(const InstallLock& lock) {
  if (lock.held()) return {kDownloadTempName, kStagingFolderName};
  std::random_device random;
  char tag[32];
  std::snprintf(tag, sizeof tag, "%x-%08x", static_cast<unsigned>(::getpid()), random());
  return {std::string(kTempStem) + tag + std::string(kTempSuffix), std::string(kStagingStem) + tag};
}

void sweep_install_leftovers(const fs::path& folder, const InstallLock& lock) {
  Fd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return;
  DIR* dir = ::fdopendir(dir_fd.get());
  if (!dir) return;
  const int fd = dir_fd.release();  // closed with the stream
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> gone;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    struct stat st;
    if (!own_temp_name(name) || ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    const auto changed =
        std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    // Without a lock another install may still be writing there.
    if (!lock.held() && now - changed < kLeftoverAge) continue;
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) gone.emplace_back(name);
  }
  for (const std::string& name : gone) {
    if (::unlinkat(fd, name.c_str(), 0) != 0 && errno == EISDIR) remove_tree_at(fd, name.c_str());
  }
  ::closedir(dir);
}

Status check_install_folder(const fs::path& folder) {
  if (!folder.is_absolute())
    return fail(FailureKind::folder_unsuitable, reason_form(ReasonKind::folder_not_absolute));
  // A folder still to be made lies on the file system of its nearest existing ancestor.
  fs::path probe = folder;
  struct statvfs st;
  while (::statvfs(probe.c_str(), &st) != 0) {
    if (!probe.has_relative_path()) return ok_status();
    probe = probe.parent_path();
  }
  if (st.f_flag & ST_NOEXEC)
    return fail(FailureKind::folder_unsuitable, reason_form(ReasonKind::folder_noexec));
  return ok_status();
}

InstallLock::~InstallLock() {
  // Removed while still held: whoever opened the old file finds it gone and starts afresh.
  if (file_.get() >= 0) ::unlinkat(folder_.get(), kInstallLockName, 0);
}

Result<InstallLock> lock_install_folder(const fs::path& folder) {
  Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(FailureKind::folder_create, last_os_error_text());
  for (int attempt = 0; attempt < 16; ++attempt) {
    Fd file(::openat(dir.get(), kInstallLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.get() < 0) return fail(FailureKind::temp_create, last_os_error_text());
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return fail(FailureKind::install_running);
      // A file system without locks: nothing to guard with, install as before.
      return InstallLock(std::move(dir), Fd());
    }
    // The holder before us may have removed the file between our open and our lock.
    struct stat held, named;
    if (::fstat(file.get(), &held) == 0 &&
        ::fstatat(dir.get(), kInstallLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      return InstallLock(std::move(dir), std::move(file));
  }
  return fail(FailureKind::install_running);
}

bool install_folder_locked(const fs::path& folder) {
  Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return false;
  Fd file(::openat(dir.get(), kInstallLockName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return false;
  return ::flock(file.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace murvek
