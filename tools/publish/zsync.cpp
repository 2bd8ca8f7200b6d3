/*
 * Runs the external zsyncmake and waits for it, letting it write to a .partial file that takes the
 * final name only after a clean exit.
 */
#include "publish/zsync.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

extern char** environ;

namespace murvek::publish {

namespace fs = std::filesystem;

Status write_zsync(const fs::path& file) {
  // Appends to the whole name, so a.AppImage gives a.AppImage.zsync and keeps its extension.
  const fs::path target = fs::path(file) += ".zsync";
  const fs::path temp = fs::path(target) += ".partial";
  const std::string name = file.filename().string();
  const std::string in = file.string(), out = temp.string();
  const char* argv[] = {"zsyncmake", "-u", name.c_str(), "-o", out.c_str(), in.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, which is why strerror gets `spawned` and not
  // errno.
  const int spawned =
      posix_spawnp(&pid, "zsyncmake", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return fail("cannot run zsyncmake (Debian's zsync package): " +
                std::string(std::strerror(spawned)));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::error_code ec;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fs::remove(temp, ec);
    return fail("zsyncmake failed on " + in);
  }
  // Both names are in one folder, so the rename replaces an older .zsync in one step.
  fs::rename(temp, target, ec);
  if (ec) {
    fs::remove(temp, ec);
    return fail("cannot write " + target.string() + ": " + ec.message());
  }
  return ok_status();
}

}  // namespace murvek::publish
