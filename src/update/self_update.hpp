#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_handle.hpp"
#include "common/http.hpp"
#include "common/leftovers.hpp"
#include "common/player_text.hpp"
#include "common/release_check.hpp"
#include "common/release_layout.hpp"
#include "common/result.hpp"

namespace murvek {

inline constexpr const char* kLauncherUpdateStatusEvent = "launcher-update-status";
inline constexpr std::string_view kLauncherFileName = kLauncherFile;

// $0 of the replacement script.
inline constexpr const char* kReplacementScriptName = "murvek-update";

// Run as `bash -c kReplacementScript kReplacementScriptName LAUNCHER PID`. The path arrives
// only as $1 and is always expanded quoted, so nothing in it is ever read as shell text. The new
// launcher is in place already: the script only waits (bounded) for process PID to end and
// becomes the new launcher.
extern const std::string_view kReplacementScript;

// "Launcher-Update: 42%  (2.5 MB/s)" for `downloaded` of `total` bytes (0: none announced)
// after `elapsed_s` seconds.
std::string launcher_progress_text(std::uint64_t downloaded, std::uint64_t total, double elapsed_s);

// The launcher's own file, and whether it is the AppImage our runtime started us from.
struct OwnLauncher {
  std::filesystem::path path;
  bool appimage = false;
};

// $APPIMAGE only when this executable runs from inside $APPDIR (the image our runtime made
// available); otherwise the target of /proc/self/exe. Symbolic links are resolved.
Result<OwnLauncher> own_launcher();

// Downloads the newest launcher into a hidden file of its own, created afresh beside
// `launcher.path`, sending the status events. Answers that file only when it is a whole
// launcher, different from the running one and executable; on failure nothing is left. With
// `trust` required it must also be the AppImage the verified release.json lists.
Result<std::filesystem::path> download_launcher_update(const AppHandle& app,
                                                       const std::string& base_url,
                                                       const OwnLauncher& launcher,
                                                       const HttpOptions& options = {},
                                                       const ReleaseTrust& trust = {});

// The argument list for bash, program name first.
std::vector<std::string> replacement_script_arguments(const std::filesystem::path& launcher,
                                                      pid_t old_process);

// Renames `new_file` over `launcher`, or removes it and fails with
// "Launcher-Update fehlgeschlagen: {}".
Status replace_launcher_file(const std::filesystem::path& new_file,
                             const std::filesystem::path& launcher);

// Starts the replacement script with the player's environment and does not wait for it.
Result<pid_t> start_replacement_script(const std::filesystem::path& launcher, pid_t old_process);

// Removes the staged launchers that interrupted self-updates left beside `launcher`: those no
// writer holds and untouched for `min_age`.
int sweep_launcher_leftovers(const std::filesystem::path& launcher,
                             std::chrono::seconds min_age = kLeftoverAge);

// Downloads the newest launcher, waits for running installs, renames it over the running one,
// starts the replacement script and ends the process with status 0. Answers only on failure,
// which is also written to standard error; the launcher then runs on (unchanged, unless only
// the script could not be started). One self-update at a time per launcher file: while one
// runs, in this process or another, a second fails at once with kUpdateRunningText.
Status update_launcher(const AppHandle& app, const std::string& base_url,
                       const HttpOptions& options = {}, const ReleaseTrust& trust = {});

inline const std::string kUpdateRunningText =
    failure_text(FailureKind::launcher_update, reason_form(ReasonKind::launcher_update_running));

}  // namespace murvek
