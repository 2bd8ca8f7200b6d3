#pragma once

#include <string_view>

namespace murvek::host {

enum class Permission { Allowed, Refused };

// Only the window labelled "main" showing launcher-served content may call any built-in
// operation; every other caller is refused even the granted ones.
bool builtins_reachable(std::string_view window_label, bool launcher_content);

// Addresses the desktop may open for the page: mailto:, tel:, http:// and https:// only.
bool url_may_be_opened(std::string_view url);

}  // namespace murvek::host
