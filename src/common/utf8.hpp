#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace murvek {

bool is_valid_utf8(std::string_view bytes);

struct Utf8Char {
  char32_t code_point;
  std::size_t length;  // in bytes, 1 to 4
};

// The well-formed sequence starting at byte `i`, or nothing when the bytes there are not one.
std::optional<Utf8Char> utf8_char_at(std::string_view bytes, std::size_t i);

// Each maximal invalid subsequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace murvek
