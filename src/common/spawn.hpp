#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/result.hpp"

namespace murvek {

// Where the program of a child comes from: `argv[0]` as a path, or looked up in $PATH.
enum class ProgramLookup { path, search_path };

// Starts `argv[0]` with `argv`, the player's environment (child_environment()), the launcher's
// working folder, session and process group, and the descriptors not marked close-on-exec: the
// standard streams and whatever the launcher's own parent handed down. The child's signal mask
// is empty and SIGPIPE is back at its default; signals the player had ignored stay ignored.
// Returns as soon as the program runs; the failure is the system's error text for a start that
// did not happen. Nobody waits for the child here.
Result<pid_t> start_child(std::vector<std::string> argv,
                          ProgramLookup lookup = ProgramLookup::path);

}  // namespace murvek
