#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace murvek::publish {

// Which files of the release folder must be there; the others are checked when present.
enum class Scope { game, launcher, all };

// What a player would meet with this release folder, one plain sentence per problem, each
// starting with the file it is about; empty when the folder is fine. The game archive is
// unpacked with the launcher's own unpacker into a temporary folder.
std::vector<std::string> check_release(const std::filesystem::path& folder,
                                       Scope scope = Scope::all);

// Said of an entry whose first name is one the launcher keeps for itself in an install folder.
inline constexpr std::string_view kReservedNameFinding =
    "takes a name the launcher keeps for itself in the game folder and skips, so the release "
    "could never install whole";

}  // namespace murvek::publish
