/*
 * Answers two permission questions from the arguments alone, keeping no state.
 */
#include "host/permissions.hpp"

#include <algorithm>

#include "common/ascii_case.hpp"

namespace murvek::host {

bool builtins_reachable(std::string_view window_label, bool launcher_content) {
  return window_label == "main" && launcher_content;
}

bool url_may_be_opened(std::string_view url) {
  return std::ranges::any_of(kOpenablePrefixes, [url](std::string_view prefix) {
    return starts_with_nocase(url, prefix);
  });
}

}  // namespace murvek::host
