#include "common/spawn.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "common/child_env.hpp"
#include "common/os_error.hpp"

namespace murvek {

namespace {

// Filled before any constructor runs, so plain storage only.
constexpr int kMaxInherited = 1024;
int g_inherited[kMaxInherited];
int g_inherited_count = 0;

void note_inherited(int fd) {
  if (fd <= 2 || g_inherited_count == kMaxInherited) return;
  int i = g_inherited_count++;
  for (; i > 0 && g_inherited[i - 1] > fd; --i) g_inherited[i] = g_inherited[i - 1];
  g_inherited[i] = fd;
}

void record_at_start(int, char**, char**) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    for (int fd = 3; fd < 1024; ++fd)
      if (::fcntl(fd, F_GETFD) >= 0) note_inherited(fd);
    return;
  }
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && fd != own) note_inherited(static_cast<int>(fd));
  }
  ::closedir(dir);
}

}  // namespace

// The executable's own pre-initialisers run before those of GTK, WebKit and every other library
// it loads, so nothing but the player can have opened a descriptor yet.
__attribute__((section(".preinit_array"),
               used)) static void (*const record_inherited)(int, char**, char**) = record_at_start;

std::vector<int> inherited_descriptors() {
  return std::vector<int>(g_inherited, g_inherited + g_inherited_count);
}

Result<pid_t> start_child(std::vector<std::string> argv, ProgramLookup lookup,
                          ChildStreams streams) {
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

  // Libraries open descriptors without close-on-exec (random sources, /proc and cgroup files);
  // the child keeps only the player's. Closing a number that is not open is no error here, and
  // the rest goes in one close_range where the kernel has it.
  posix_spawn_file_actions_t actions;
  if (int err = ::posix_spawn_file_actions_init(&actions); err != 0) {
    ::posix_spawnattr_destroy(&attr);
    return fail(os_error_text(err));
  }
  int err = 0;
  const int from[] = {streams.in, streams.out, streams.err};
  for (int fd = 0; fd < 3 && err == 0; ++fd)
    if (from[fd] >= 0) err = ::posix_spawn_file_actions_adddup2(&actions, from[fd], fd);
  int next = 3;
  for (int i = 0; i < g_inherited_count && err == 0; ++i) {
    for (; next < g_inherited[i] && err == 0; ++next)
      err = ::posix_spawn_file_actions_addclose(&actions, next);
    next = g_inherited[i] + 1;
  }
  if (err == 0) err = ::posix_spawn_file_actions_addclosefrom_np(&actions, next);

  // glibc's posix_spawn waits for the exec and returns its error, so a program that cannot be
  // run fails here rather than in a child that nobody watches.
  pid_t pid = -1;
  if (err == 0)
    err = lookup == ProgramLookup::search_path
              ? ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, arg_pointers.data(),
                               envp.data())
              : ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, arg_pointers.data(),
                              envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (err != 0) return fail(os_error_text(err));
  return pid;
}

}  // namespace murvek
