#include "host/permissions.hpp"

#include <string>

namespace murvek::host {

bool builtins_reachable(std::string_view window_label, bool launcher_content) {
  return window_label == "main" && launcher_content;
}

bool url_may_be_opened(std::string_view url) {
  std::string lower;
  for (char c : url.substr(0, 8)) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  std::string_view l = lower;
  return l.starts_with("mailto:") || l.starts_with("tel:") || l.starts_with("http://") ||
         l.starts_with("https://");
}

}  // namespace murvek::host
