#pragma once

#include <string>
#include <string_view>

namespace murvek {

bool is_valid_utf8(std::string_view bytes);

// Each maximal invalid subsequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace murvek
