#include "common/child_env.hpp"

#include <unistd.h>

namespace murvek {

std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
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
