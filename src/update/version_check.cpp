#include "update/version_check.hpp"

namespace murvek {

nlohmann::ordered_json to_json(const UpdateInfo& info) {
  nlohmann::ordered_json j;
  j["update_available"] = info.update_available;
  j["current_version"] = info.current_version;
  j["latest_version"] = info.latest_version;
  return j;
}

std::string trim_version(std::string_view text) { return std::string(text); }

Result<UpdateInfo> check_for_updates(const AppHandle&, const std::string&) {
  return fail("not implemented");
}

Result<UpdateInfo> check_launcher_update(const std::string&, const std::string&) {
  return fail("not implemented");
}

}  // namespace murvek
