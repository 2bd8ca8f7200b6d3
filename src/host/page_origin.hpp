#pragma once

#include <string_view>

namespace murvek::host {

// The scheme that serves the embedded page (uri_scheme.cpp answers its host localhost only).
inline constexpr const char* kPageScheme = "murvek";

// The page's address. Everything under it is the launcher's own content: the window stays on it,
// the user scripts go into it, and only it reaches the built-ins.
inline constexpr const char* kPageAddress = "murvek://localhost/";

static_assert(
    std::string_view(kPageAddress).starts_with(kPageScheme) &&
    std::string_view(kPageAddress).substr(std::string_view(kPageScheme).size()).starts_with("://"));

inline bool is_own_page(const char* uri) {
  return uri && std::string_view(uri).starts_with(kPageAddress);
}

}  // namespace murvek::host
