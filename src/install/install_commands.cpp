#include "install/install_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.hpp"
#include "common/player_text.hpp"
#include "common/utf8.hpp"
#include "common/xdg.hpp"
#include "install/install_folder.hpp"
#include "install/launch.hpp"
#include "install/settings.hpp"
#include "install/user_dirs.hpp"
#include "unzip/folder_tree.hpp"

namespace murvek {

namespace {

// One of these in the install folder is enough to count as installed; launch_game starts only
// kGameProgram.
constexpr const char* kGameFiles[] = {"MurvekLite.app", "MurvekLite.exe", "MurvekLite.x86_64"};
constexpr const char* kGameProgram = "MurvekLite.x86_64";
constexpr const char* kNoVersion = "0.0.0";

// Anything the file system describes, following links; a dangling link is nothing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A link goes as a link; a folder goes with everything in it; anything else is no folder.
int remove_install_folder(const std::string& path) {
  // lstat looks at the path itself, so a linked install folder loses its link and the folder
  // behind it stays. The result is 0 or an errno value.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return ::unlink(path.c_str()) == 0 ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  return remove_tree_at(AT_FDCWD, path.c_str());
}

}  // namespace

// All three keys are present in this order, with null for a path or version that is not set.
nlohmann::ordered_json to_json(const InstallStatus& s) {
  nlohmann::ordered_json j;
  j["installed"] = s.installed;
  j["path"] = s.path ? nlohmann::ordered_json(*s.path) : nullptr;
  j["version"] = s.version ? nlohmann::ordered_json(*s.version) : nullptr;
  return j;
}

InstallStatus check_game_installed(const AppHandle& app) {
  Settings settings = load_settings(app);
  InstallStatus status;
  if (!settings.install_path) return status;
  status.path = settings.install_path;
  for (const char* name : kGameFiles) {
    if (exists(join_path(*settings.install_path, name))) {
      status.installed = true;
      break;
    }
  }
  // A first install that did not finish is there to be finished, with the update button.
  if (!status.installed && install_incomplete(*settings.install_path)) status.installed = true;
  if (status.installed) status.version = settings.installed_version;
  return status;
}

// Reads the record without looking at the disk, so it can name a version whose files are gone.
// Without a recorded version the answer is "0.0.0".
std::string get_game_version(const AppHandle& app) {
  return load_settings(app).installed_version.value_or(kNoVersion);
}

std::string get_default_install_path() {
  std::string base;
  if (auto documents = user_documents_dir()) {
    base = *documents;
  } else if (auto home = home_dir()) {
    base = home->string();
  } else {
    base = std::string(".");  // assigning the bare literal trips a false GCC 12 -Wrestrict
  }
  return utf8_lossy(join_path(join_path(base, "Murvek Games"), "MurvekLite"));
}

// Only the recorded path changes: no files are moved, and the recorded version stays.
Status change_install_path(const AppHandle& app, const std::string& new_path) {
  Settings settings = load_settings(app);
  settings.install_path = new_path;
  return save_settings(app, settings);
}

Status uninstall_game(const AppHandle& app) {
  Settings settings = load_settings(app);
  if (settings.install_path && exists(*settings.install_path)) {
    // An install keeps its folder locked until it has recorded what it wrote; removing the
    // folder under it would let a second install start beside it.
    if (install_folder_locked(*settings.install_path))
      return fail(FailureKind::uninstall, failure_form(FailureKind::install_running));
    if (int err = remove_install_folder(*settings.install_path); err != 0)
      return fail(FailureKind::uninstall, os_error_text(err));
  }
  // The folder is gone already; a record that still names it reads as not installed.
  (void)save_settings(app, Settings{});
  return ok_status();
}

Status launch_game(const AppHandle& app) {
  Settings settings = load_settings(app);
  if (!settings.install_path) return fail(FailureKind::no_install_path);
  auto started = start_game(app, join_path(*settings.install_path, kGameProgram));
  if (!started) return fail(FailureKind::game_start, started.error());
  return ok_status();
}

}  // namespace murvek
