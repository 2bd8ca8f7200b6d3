#pragma once

#include <filesystem>

#include "common/fd_io.hpp"
#include "common/result.hpp"

namespace murvek {

// Whether a folder can hold the game, before anything is downloaded or created; the failure
// says why not: a relative path (it would mean another folder at every start) or a file system
// that cannot start programs.
Status check_install_folder(const std::filesystem::path& folder);

// Held while an install writes into a folder. Another install into the same folder, from this
// process or another launcher, cannot take it and is refused at once.
class InstallLock {
 public:
  InstallLock() = default;
  InstallLock(Fd folder, Fd file) : folder_(std::move(folder)), file_(std::move(file)) {}
  InstallLock(InstallLock&&) = default;
  InstallLock& operator=(InstallLock&&) = default;
  ~InstallLock();

 private:
  Fd folder_;
  Fd file_;
};

// Takes the folder's lock (the folder must exist), or fails with
// "Installation läuft bereits in diesem Ordner".
Result<InstallLock> lock_install_folder(const std::filesystem::path& folder);

// Whether an install holds the lock of `folder` right now; a symbolic link is no folder here.
bool install_folder_locked(const std::filesystem::path& folder);

}  // namespace murvek
