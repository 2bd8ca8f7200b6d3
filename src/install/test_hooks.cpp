/*
 * Keeps an observer and a flag for the whole process, each in a function-local static built on
 * first use.
 */
#include "install/test_hooks.hpp"

#include <atomic>

namespace murvek {

namespace {

// Set once, before any install starts.
StagingObserver& observer_slot() {
  static StagingObserver observer;
  return observer;
}

// Atomic, so one thread may set it while another reads; streaming starts out enabled.
std::atomic<bool>& streaming_off() {
  static std::atomic<bool> off{false};
  return off;
}

}  // namespace

void observe_installs(StagingObserver observer) { observer_slot() = std::move(observer); }

const StagingObserver& install_observer() { return observer_slot(); }

void disable_streaming(bool disabled) { streaming_off() = disabled; }

bool streaming_disabled() { return streaming_off(); }

}  // namespace murvek
