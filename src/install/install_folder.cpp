#include "install/install_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.hpp"
#include "unzip/staging.hpp"

namespace murvek {

namespace fs = std::filesystem;

Status check_install_folder(const fs::path& folder) {
  if (!folder.is_absolute()) return fail("Installationsordner ungeeignet: kein absoluter Pfad");
  // A folder still to be made lies on the file system of its nearest existing ancestor.
  fs::path probe = folder;
  struct statvfs st;
  while (::statvfs(probe.c_str(), &st) != 0) {
    if (!probe.has_relative_path()) return ok_status();
    probe = probe.parent_path();
  }
  if (st.f_flag & ST_NOEXEC)
    return fail(
        "Installationsordner ungeeignet: dort können keine Programme gestartet werden (noexec)");
  return ok_status();
}

InstallLock::~InstallLock() {
  // Removed while still held: whoever opened the old file finds it gone and starts afresh.
  if (file_.get() >= 0) ::unlinkat(folder_.get(), kInstallLockName, 0);
}

Result<InstallLock> lock_install_folder(const fs::path& folder) {
  Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail("Ordner erstellen fehlgeschlagen: " + last_os_error_text());
  for (int attempt = 0; attempt < 16; ++attempt) {
    Fd file(::openat(dir.get(), kInstallLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.get() < 0) return fail("Temp-Datei erstellen fehlgeschlagen: " + last_os_error_text());
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return fail("Installation läuft bereits in diesem Ordner");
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
  return fail("Installation läuft bereits in diesem Ordner");
}

bool install_folder_locked(const fs::path& folder) {
  Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return false;
  Fd file(::openat(dir.get(), kInstallLockName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return false;
  return ::flock(file.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace murvek
