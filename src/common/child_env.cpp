/*
 * Rebuilds the player's own environment for child processes by undoing what AppRun, the image
 * runtime and the launcher changed. apply_launcher_env_defaults records which defaults it set, and
 * child_environment reads that record together with the saved originals. A first pass over environ
 * collects the marks, a second copies or restores entries, and a third brings back variables that
 * are gone. Without any saved mark only the launcher's own settings are left out.
 */
#include "common/child_env.hpp"

#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string_view>
#include <unordered_map>

namespace murvek {

namespace {

// AppRun keeps each variable it changes as MURVEK_ORIG_<NAME>=<original value> and lists those
// that were unset in MURVEK_ORIG_UNSET (colon-separated).
constexpr std::string_view kOrigPrefix = "MURVEK_ORIG_";
// Shares the prefix of the saved values, so it has to be tested before them, or it would pass for
// the original of a variable named UNSET.
constexpr std::string_view kUnsetList = "MURVEK_ORIG_UNSET";
// Names the launcher set for itself at start (colon-separated); they were unset for the player.
constexpr const char* kLauncherSet = "MURVEK_LAUNCHER_SET";

// Set by the image runtime; they describe the launcher's own file and folder, not the player's.
const std::set<std::string_view, std::less<>> kImageVariables = {"APPDIR", "APPIMAGE", "ARGV0",
                                                                 "OWD"};

std::string_view name_of(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// Empty items are skipped, so "A::B" adds A and B. The set holds views into the list, whose text
// must outlive it.
void add_names(std::string_view list, std::set<std::string_view, std::less<>>& names) {
  while (!list.empty()) {
    auto colon = list.find(':');
    std::string_view item = list.substr(0, colon);
    if (!item.empty()) names.insert(item);
    list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
  }
}

}  // namespace

void apply_launcher_env_defaults() {
  std::string set_here;
  for (const auto& [name, value] : kLauncherEnvDefaults) {
    // An empty value counts as set and is kept.
    if (std::getenv(name)) continue;
    ::setenv(name, value, 0);
    if (!set_here.empty()) set_here += ':';
    set_here += name;
  }
  // An inherited record must go when nothing was set here, or child_environment would drop values
  // that this process did not set.
  if (set_here.empty()) {
    ::unsetenv(kLauncherSet);
  } else {
    ::setenv(kLauncherSet, set_here.c_str(), 1);
  }
}

std::vector<std::string> child_environment() {
  // These views, and the sets and map built from them, point into environ itself, so no setenv or
  // unsetenv may run before the result is copied out.
  std::vector<std::string_view> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);

  std::unordered_map<std::string_view, std::string_view> originals;
  std::set<std::string_view, std::less<>> unset;
  std::set<std::string_view, std::less<>> launcher_set = {kLauncherSet};
  bool from_image = false;
  for (std::string_view entry : env) {
    std::string_view name = name_of(entry);
    if (name.size() == entry.size()) continue;
    std::string_view value = entry.substr(name.size() + 1);
    if (name == kLauncherSet) {
      add_names(value, launcher_set);
      continue;
    }
    if (!name.starts_with(kOrigPrefix)) continue;
    from_image = true;
    if (name == kUnsetList) {
      add_names(value, unset);
    } else {
      originals.emplace(name.substr(kOrigPrefix.size()), value);
    }
  }

  std::vector<std::string> out;
  out.reserve(env.size());
  if (!from_image) {
    for (std::string_view entry : env)
      if (!launcher_set.contains(name_of(entry))) out.emplace_back(entry);
    return out;
  }

  std::set<std::string_view, std::less<>> seen;
  for (std::string_view entry : env) {
    std::string_view name = name_of(entry);
    if (name.starts_with(kOrigPrefix) || kImageVariables.contains(name) || unset.contains(name) ||
        launcher_set.contains(name))
      continue;
    // For a name that occurs twice the first entry wins, as with getenv.
    if (!seen.insert(name).second) continue;
    // With MURVEK_ORIG_PATH=/usr/bin present, a changed PATH goes out as PATH=/usr/bin.
    if (auto it = originals.find(name); it != originals.end()) {
      out.emplace_back(std::string(name) + "=" + std::string(it->second));
    } else {
      out.emplace_back(entry);
    }
  }
  // Originals that AppRun removed altogether come back too.
  for (std::string_view entry : env) {
    std::string_view name = name_of(entry);
    if (!name.starts_with(kOrigPrefix) || name == kUnsetList) continue;
    std::string_view var = name.substr(kOrigPrefix.size());
    // seen holds the names already written, so only originals without an entry so far are added.
    if (!var.empty() && seen.insert(var).second)
      out.emplace_back(std::string(var) + "=" + std::string(originals.at(var)));
  }
  return out;
}

std::vector<char*> child_environment_pointers(std::vector<std::string>& storage) {
  storage = child_environment();
  std::vector<char*> ptrs;
  ptrs.reserve(storage.size() + 1);
  // The pointers lead into the strings of storage: changing or refilling it makes an earlier array
  // invalid.
  for (auto& s : storage) ptrs.push_back(s.data());
  ptrs.push_back(nullptr);
  return ptrs;
}

}  // namespace murvek
