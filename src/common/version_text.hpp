#pragma once

#include <string>
#include <string_view>

namespace murvek {

// Removes every Unicode White_Space character from both ends of UTF-8 text.
std::string trim_version(std::string_view text);

}  // namespace murvek
