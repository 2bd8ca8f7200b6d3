#pragma once

#include <array>
#include <string_view>

namespace murvek::host {

enum class Permission { Allowed, Refused };

// Only the window labelled "main" showing launcher-served content may call any built-in
// operation; every other caller is refused even the granted ones.
bool builtins_reachable(std::string_view window_label, bool launcher_content);

// How the addresses the desktop may open for the page begin (in any letter case): web, mail and
// phone only. The page's link handling hands exactly these schemes to the desktop.
inline constexpr std::array<std::string_view, 4> kOpenablePrefixes = {"mailto:", "tel:", "http://",
                                                                      "https://"};

bool url_may_be_opened(std::string_view url);

}  // namespace murvek::host
