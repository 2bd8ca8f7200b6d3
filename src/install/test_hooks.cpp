#include "install/test_hooks.hpp"

namespace murvek {

namespace {

// Set once, before any install starts.
StagingObserver& observer_slot() {
  static StagingObserver observer;
  return observer;
}

}  // namespace

void observe_installs(StagingObserver observer) { observer_slot() = std::move(observer); }

const StagingObserver& install_observer() { return observer_slot(); }

}  // namespace murvek
