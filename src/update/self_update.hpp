#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_handle.hpp"
#include "common/http.hpp"
#include "common/result.hpp"

namespace murvek {

inline constexpr const char* kLauncherUpdateStatusEvent = "launcher-update-status";
inline constexpr const char* kLauncherFileName = "MurvekLauncher_linux.AppImage";

// $0 of the replacement script.
inline constexpr const char* kReplacementScriptName = "murvek-update";

// Run as `bash -c kReplacementScript kReplacementScriptName NEW LAUNCHER`. The paths arrive only
// as $1 and $2 and are always expanded quoted, so nothing in them is ever read as shell text.
// The new file is built next to the launcher and renamed over it, so a failed copy leaves the
// old launcher whole; the shell then becomes the new launcher.
extern const std::string_view kReplacementScript;

// "Launcher-Update: 42%  (2.5 MB/s)" for `downloaded` of `total` bytes (0: none announced)
// after `elapsed_s` seconds.
std::string launcher_progress_text(std::uint64_t downloaded, std::uint64_t total, double elapsed_s);

// $TMPDIR (or /tmp) joined with the launcher's file name.
std::filesystem::path launcher_temp_path();

// Downloads the newest launcher into launcher_temp_path(), sending the status events, and
// answers that path.
Result<std::filesystem::path> download_launcher_update(const AppHandle& app,
                                                       const std::string& base_url,
                                                       const HttpOptions& options = {});

// The file to replace: $APPIMAGE when it is absolute (inside an AppImage /proc/self/exe names
// the binary in the read-only mount), else the target of /proc/self/exe.
Result<std::filesystem::path> own_executable_path();

// The argument list for bash, program name first.
std::vector<std::string> replacement_script_arguments(const std::filesystem::path& new_file,
                                                      const std::filesystem::path& launcher);

// Starts the replacement script with the player's environment and does not wait for it.
Result<pid_t> start_replacement_script(const std::filesystem::path& new_file,
                                       const std::filesystem::path& launcher);

// Downloads the newest launcher, starts the replacement script and ends the process with
// status 0. Answers only on failure.
Status update_launcher(const AppHandle& app, const std::string& base_url);

}  // namespace murvek
