#pragma once

#include <string_view>

namespace murvek::host {

enum class Permission { Allowed, Refused, Unknown };

// What the page may call of the host's built-in operations ("namespace.operation"). Only the
// window labelled "main" showing launcher-served content gets any of them.
Permission builtin_permission(std::string_view window_label, bool launcher_content,
                              std::string_view operation);

// Addresses the desktop may open for the page: mailto:, tel:, http:// and https:// only.
bool url_may_be_opened(std::string_view url);

}  // namespace murvek::host
