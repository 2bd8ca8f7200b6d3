#pragma once

#include <string>
#include <vector>

namespace murvek {

// The environment handed to processes the launcher starts (the game, the update script):
// the player's own, as "NAME=value" entries.
std::vector<std::string> child_environment();

// child_environment() as a NULL-terminated array for execve/posix_spawn; `storage` keeps the
// strings alive.
std::vector<char*> child_environment_pointers(std::vector<std::string>& storage);

}  // namespace murvek
