#include "install/launch.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>
#include <vector>

#include "common/child_env.hpp"
#include "common/os_error.hpp"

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
  std::vector<std::string> env_storage;
  std::vector<char*> envp = child_environment_pointers(env_storage);
  std::string argv0 = program;
  char* argv[] = {argv0.data(), nullptr};

  // The game starts with a clean signal state, not whatever the launcher's threads block
  // or ignore.
  posix_spawnattr_t attr;
  if (int err = ::posix_spawnattr_init(&attr); err != 0) return fail(os_error_text(err));
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // glibc's posix_spawn waits for the exec and returns its error, so a program that cannot be
  // run fails here rather than in a child that nobody watches.
  pid_t pid = 0;
  int err = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv, envp.data());
  ::posix_spawnattr_destroy(&attr);
  if (err != 0) return fail(os_error_text(err));
  reap_when_done(pid);
  return pid;
}

}  // namespace murvek
