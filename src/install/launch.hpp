#pragma once

#include <sys/types.h>

#include <string>

#include "common/result.hpp"

namespace murvek {

// Starts `program` with no arguments, the launcher's environment, working folder and standard
// streams, and returns as soon as it runs. The failure is the system's error text for a start
// that did not happen. The process outlives the launcher; a background thread collects its exit
// so it leaves no zombie behind while the launcher runs.
Result<pid_t> start_detached(const std::string& program);

}  // namespace murvek
