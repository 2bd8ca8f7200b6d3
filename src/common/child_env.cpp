#include "common/child_env.hpp"

#include <unistd.h>

#include <set>
#include <string_view>
#include <unordered_map>

namespace murvek {

namespace {

// AppRun keeps each variable it changes as MURVEK_ORIG_<NAME>=<original value> and lists those
// that were unset in MURVEK_ORIG_UNSET (colon-separated).
constexpr std::string_view kOrigPrefix = "MURVEK_ORIG_";
constexpr std::string_view kUnsetList = "MURVEK_ORIG_UNSET";

// Set by the image runtime; they describe the launcher's own file and folder, not the player's.
const std::set<std::string_view, std::less<>> kImageVariables = {"APPDIR", "APPIMAGE", "ARGV0",
                                                                 "OWD"};

std::string_view name_of(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

}  // namespace

std::vector<std::string> child_environment() {
  std::vector<std::string_view> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);

  std::unordered_map<std::string_view, std::string_view> originals;
  std::set<std::string_view, std::less<>> unset;
  bool from_image = false;
  for (std::string_view entry : env) {
    std::string_view name = name_of(entry);
    if (!name.starts_with(kOrigPrefix) || name.size() == entry.size()) continue;
    from_image = true;
    std::string_view value = entry.substr(name.size() + 1);
    if (name == kUnsetList) {
      while (!value.empty()) {
        auto colon = value.find(':');
        std::string_view item = value.substr(0, colon);
        if (!item.empty()) unset.insert(item);
        value = colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1);
      }
    } else {
      originals.emplace(name.substr(kOrigPrefix.size()), value);
    }
  }

  std::vector<std::string> out;
  out.reserve(env.size());
  if (!from_image) {
    for (std::string_view entry : env) out.emplace_back(entry);
    return out;
  }

  std::set<std::string_view, std::less<>> seen;
  for (std::string_view entry : env) {
    std::string_view name = name_of(entry);
    if (name.starts_with(kOrigPrefix) || kImageVariables.contains(name) || unset.contains(name))
      continue;
    if (!seen.insert(name).second) continue;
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
    if (!var.empty() && seen.insert(var).second)
      out.emplace_back(std::string(var) + "=" + std::string(originals.at(var)));
  }
  return out;
}

std::vector<char*> child_environment_pointers(std::vector<std::string>& storage) {
  storage = child_environment();
  std::vector<char*> ptrs;
  ptrs.reserve(storage.size() + 1);
  for (auto& s : storage) ptrs.push_back(s.data());
  ptrs.push_back(nullptr);
  return ptrs;
}

}  // namespace murvek
