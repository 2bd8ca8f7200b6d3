#pragma once

#include "unzip/staging.hpp"

// For tests only: a process may watch its installs' steps (to stop itself at one and see what
// that leaves behind). Nothing in the launcher sets it.
namespace murvek {

void observe_installs(StagingObserver observer);
const StagingObserver& install_observer();

// For tests and benches: installs take the whole archive first, as where it cannot be streamed.
void disable_streaming(bool disabled);
bool streaming_disabled();

}  // namespace murvek
