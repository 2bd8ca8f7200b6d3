#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/fd_io.hpp"
#include "common/result.hpp"

namespace murvek {

// Why a folder cannot hold the game, before anything is downloaded or created: a relative path
// (it would mean another folder at every start) or a file system that cannot start programs.
std::optional<std::string> install_folder_problem(const std::filesystem::path& folder);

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

}  // namespace murvek
