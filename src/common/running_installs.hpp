#pragma once

#include <mutex>

namespace murvek {

// Counts the game installs running in this process for as long as it lives, so that a
// self-update never ends the process in the middle of one.
class RunningInstall {
 public:
  RunningInstall();
  ~RunningInstall();
  RunningInstall(const RunningInstall&) = delete;
  RunningInstall& operator=(const RunningInstall&) = delete;
};

// Waits until no install runs in this process and holds that state: none starts while the
// answer is kept. The self-update hands over only under it.
std::unique_lock<std::mutex> wait_until_no_install_runs();

}  // namespace murvek
