#pragma once

#include "unzip/staging.hpp"

// For tests only: a process may watch its installs' steps (to stop itself at one and see what
// that leaves behind). Nothing in the launcher sets it.
namespace murvek {

void observe_installs(StagingObserver observer);
const StagingObserver& install_observer();

}  // namespace murvek
