#include "install/launch.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "common/spawn.hpp"

namespace murvek {

namespace {

void reap_when_done(pid_t pid) {
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the process is still collected when the launcher ends.
  }
}

}  // namespace

Result<pid_t> start_detached(const std::string& program) {
  Result<pid_t> pid = start_child({program});
  if (pid) reap_when_done(pid.value());
  return pid;
}

}  // namespace murvek
