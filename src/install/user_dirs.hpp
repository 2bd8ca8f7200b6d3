#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace murvek {

// Appends one component to a folder given as text, adding "/" only between a non-empty folder
// and a component when the folder does not already end with one.
std::string join_path(std::string_view folder, std::string_view name);

// The DOCUMENTS entry of a user-dirs.dirs text, or nothing when it names no usable folder.
// `home` expands "$HOME"; without it entries relative to the home folder are ignored.
std::optional<std::string> documents_dir_entry(std::string_view file_text,
                                               const std::optional<std::string>& home);

// The user's documents folder from user-dirs.dirs in the configuration folder, if it names one.
std::optional<std::string> user_documents_dir();

}  // namespace murvek
