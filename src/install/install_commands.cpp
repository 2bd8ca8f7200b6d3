#include "install/install_commands.hpp"

namespace murvek {

nlohmann::ordered_json to_json(const InstallStatus& s) {
  nlohmann::ordered_json j;
  j["installed"] = s.installed;
  j["path"] = s.path ? nlohmann::ordered_json(*s.path) : nullptr;
  j["version"] = s.version ? nlohmann::ordered_json(*s.version) : nullptr;
  return j;
}

InstallStatus check_game_installed(const AppHandle&) { return {}; }
std::string get_game_version(const AppHandle&) { return "0.0.0"; }
std::string get_default_install_path() { return "."; }
void change_install_path(const AppHandle&, const std::string&) {}
Status uninstall_game(const AppHandle&) { return fail("not implemented"); }
Status launch_game(const AppHandle&) { return fail("not implemented"); }

}  // namespace murvek
