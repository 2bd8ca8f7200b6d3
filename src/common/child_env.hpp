#pragma once

#include <string>
#include <vector>

namespace murvek {

// Start-up defaults for the launcher's own process that its children must not inherit.
// WebKitGTK's DMA-BUF renderer draws blank windows on some driver stacks; a player's own value
// (even "0" or empty) always wins.
inline constexpr const char* kLauncherEnvDefaults[][2] = {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}};

// Sets each of kLauncherEnvDefaults that is unset and notes it in MURVEK_LAUNCHER_SET, so that
// child_environment() leaves it out again. Call once at start, before any other thread runs
// and before GTK or WebKit read the environment.
void apply_launcher_env_defaults();

// The environment handed to processes the launcher starts (the game, the update script):
// the player's own, as "NAME=value" entries.
std::vector<std::string> child_environment();

// child_environment() as a NULL-terminated array for execve/posix_spawn; `storage` keeps the
// strings alive.
std::vector<char*> child_environment_pointers(std::vector<std::string>& storage);

}  // namespace murvek
