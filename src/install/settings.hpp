#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/app_handle.hpp"
#include "common/result.hpp"

namespace murvek {

// The launcher's only persistent record.
struct Settings {
  std::optional<std::string> install_path;
  std::optional<std::string> installed_version;

  bool operator==(const Settings&) const = default;
};

// Folder created (0777 before umask) as a side effect; nothing without a home folder.
std::optional<std::filesystem::path> settings_path(const AppHandle& app);

// Never fails: a missing, invalid or oversized file, or anything but a regular file, reads as
// the empty record.
Settings load_settings(const AppHandle& app);

// Replaces the file atomically. A save that did not happen answers
// "Einstellungen speichern fehlgeschlagen: {os error text}"; the old file then stays as it was.
Status save_settings(const AppHandle& app, const Settings& settings);

// Removes the temporary files that interrupted saves left in the data folder.
int sweep_settings_leftovers(const AppHandle& app);

// The exact written form (two-space indent, both keys, no trailing newline).
std::string serialize_settings(const Settings& settings);

// Nothing when the text is not a valid settings file.
std::optional<Settings> parse_settings(std::string_view text);

}  // namespace murvek
