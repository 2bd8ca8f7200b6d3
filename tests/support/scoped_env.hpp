#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace murvek::test {

// Sets or unsets environment variables and puts the old values back when it ends.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // One variable at once: `value` nullptr unsets it.
  ScopedEnv(const std::string& name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace murvek::test
