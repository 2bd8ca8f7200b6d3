#include "install/settings.hpp"

namespace murvek {

std::optional<std::filesystem::path> settings_path(const AppHandle&) { return std::nullopt; }
Settings load_settings(const AppHandle&) { return {}; }
void save_settings(const AppHandle&, const Settings&) {}
std::string serialize_settings(const Settings&) { return {}; }
std::optional<Settings> parse_settings(std::string_view) { return std::nullopt; }

}  // namespace murvek
