/*
 * Finds the user's home, data and config folders from the environment and, for the home, the
 * account database. The paths are only put together: nothing checks that they exist.
 */
#include "common/xdg.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace murvek {

namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A missing account also returns 0 but leaves `found` null. The strings lie in `buf`, so the
  // path copies them before it goes.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

static std::optional<fs::path> xdg_dir(const char* var, const char* fallback) {
  // A relative value counts as unset.
  if (const char* v = std::getenv(var); v && v[0] == '/') return fs::path(v);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback;
}

std::optional<fs::path> user_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

std::optional<fs::path> user_config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

}  // namespace murvek
