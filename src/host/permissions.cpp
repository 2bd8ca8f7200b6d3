#include "host/permissions.hpp"

#include <algorithm>

namespace murvek::host {

bool builtins_reachable(std::string_view window_label, bool launcher_content) {
  return window_label == "main" && launcher_content;
}

bool url_may_be_opened(std::string_view url) {
  return std::ranges::any_of(kOpenablePrefixes, [url](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      const char c = url[i];
      if ((c >= 'A' && c <= 'Z' ? c + 32 : c) != prefix[i]) return false;
    }
    return true;
  });
}

}  // namespace murvek::host
