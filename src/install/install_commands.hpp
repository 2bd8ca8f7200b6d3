/*
 * Declares the commands that report, change, remove and start the recorded installation.
 */
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/app_handle.hpp"
#include "common/result.hpp"

namespace murvek {

// `path` can be set while `installed` is false, when the recorded folder holds no game file;
// `version` is set only together with `installed`.
struct InstallStatus {
  bool installed = false;
  std::optional<std::string> path;
  std::optional<std::string> version;
};

nlohmann::ordered_json to_json(const InstallStatus& status);

InstallStatus check_game_installed(const AppHandle& app);
std::string get_game_version(const AppHandle& app);
std::string get_default_install_path();
// Fails only when the record cannot be saved.
Status change_install_path(const AppHandle& app, const std::string& new_path);
Status uninstall_game(const AppHandle& app);
Status launch_game(const AppHandle& app);

}  // namespace murvek
