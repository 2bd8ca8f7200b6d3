#include "common/running_installs.hpp"

#include <condition_variable>

namespace murvek {

namespace {

// The one piece of native state shared by install and self-update.
struct {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
} g_installs;

}  // namespace

RunningInstall::RunningInstall() {
  std::lock_guard lock(g_installs.mutex);
  ++g_installs.running;
}

RunningInstall::~RunningInstall() {
  {
    std::lock_guard lock(g_installs.mutex);
    --g_installs.running;
  }
  g_installs.idle.notify_all();
}

std::unique_lock<std::mutex> wait_until_no_install_runs() {
  std::unique_lock lock(g_installs.mutex);
  g_installs.idle.wait(lock, [] { return g_installs.running == 0; });
  return lock;
}

}  // namespace murvek
