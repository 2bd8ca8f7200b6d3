#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/result.hpp"

namespace murvek {

// Where the program of a child comes from: `argv[0]` as a path, or looked up in $PATH.
enum class ProgramLookup { path, search_path };

// Descriptors of the launcher's that become a child's standard streams; -1 keeps the stream.
struct ChildStreams {
  int in = -1, out = -1, err = -1;
};

// Starts `argv[0]` with `argv`, the player's environment (child_environment()), the launcher's
// working folder, session and process group, and only the descriptors the player handed the
// launcher: 0, 1, 2 (or `streams`) and those open when the process started
// (inherited_descriptors()); whatever the launcher's libraries opened since, close-on-exec or
// not, stays behind. The child's signal mask is empty and SIGPIPE is back at its default;
// signals the player had ignored stay ignored. Returns as soon as the program runs; the failure
// is the system's error text for a start that did not happen. Nobody waits for the child here.
Result<pid_t> start_child(std::vector<std::string> argv, ProgramLookup lookup = ProgramLookup::path,
                          ChildStreams streams = {});

// The descriptors above 2 that were open when the process started, in ascending order: the
// player's (tools/run.sh passes fd 9 to the game and to the restarted launcher). Recorded before
// any library's initialiser runs.
std::vector<int> inherited_descriptors();

}  // namespace murvek
