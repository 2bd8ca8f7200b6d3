#include "common/spawn.hpp"

#include <spawn.h>

#include <cerrno>
#include <csignal>

#include "common/child_env.hpp"
#include "common/os_error.hpp"

namespace murvek {

Result<pid_t> start_child(std::vector<std::string> argv, ProgramLookup lookup) {
  if (argv.empty()) return fail(os_error_text(EINVAL));
  std::vector<char*> arg_pointers;
  for (auto& a : argv) arg_pointers.push_back(a.data());
  arg_pointers.push_back(nullptr);
  std::vector<std::string> env_storage;
  std::vector<char*> envp = child_environment_pointers(env_storage);

  // A worker thread's blocked signals, or a SIGPIPE some library ignores, would otherwise reach
  // the child and whatever it starts in turn.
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
  pid_t pid = -1;
  int err =
      lookup == ProgramLookup::search_path
          ? ::posix_spawnp(&pid, argv[0].c_str(), nullptr, &attr, arg_pointers.data(), envp.data())
          : ::posix_spawn(&pid, argv[0].c_str(), nullptr, &attr, arg_pointers.data(), envp.data());
  ::posix_spawnattr_destroy(&attr);
  if (err != 0) return fail(os_error_text(err));
  return pid;
}

}  // namespace murvek
