#pragma once

#include <filesystem>
#include <optional>

namespace murvek {

// HOME when set and non-empty, else the account database's entry for this user.
std::optional<std::filesystem::path> home_dir();

// XDG_DATA_HOME when absolute, else ~/.local/share; nothing without a home.
std::optional<std::filesystem::path> user_data_dir();

// XDG_CONFIG_HOME when absolute, else ~/.config; nothing without a home.
std::optional<std::filesystem::path> user_config_dir();

}  // namespace murvek
