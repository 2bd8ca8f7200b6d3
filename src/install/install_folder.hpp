#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/fd_io.hpp"
#include "common/release_layout.hpp"
#include "common/result.hpp"

namespace murvek {

// The marker of an install that began changing live files and has not been recorded yet.
Status mark_incomplete(const std::filesystem::path& target);
Status mark_incomplete_at(int folder_fd);
void clear_incomplete(const std::filesystem::path& target);
bool install_incomplete(const std::filesystem::path& target);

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

  // False on a file system without locks, where nothing keeps a second install out.
  bool held() const { return file_.get() >= 0; }

 private:
  Fd folder_;
  Fd file_;
};

// Takes the folder's lock (the folder must exist), or fails with
// "Installation läuft bereits in diesem Ordner".
Result<InstallLock> lock_install_folder(const std::filesystem::path& folder);

// Whether an install holds the lock of `folder` right now; a symbolic link is no folder here.
bool install_folder_locked(const std::filesystem::path& folder);

// The temporary archive and staging folder of one install. Under a held lock they are the fixed
// names, so that the next install resumes the download and clears what a killed one left; where
// nothing is locked each install has names of its own, so that two never share one.
struct InstallTempNames {
  std::string archive;
  std::string staging;
};
InstallTempNames install_temp_names(const InstallLock& lock);

// Removes what earlier installs left under their own names: at once under a held lock, else
// once it has been left alone for a while.
void sweep_install_leftovers(const std::filesystem::path& folder, const InstallLock& lock);

}  // namespace murvek
