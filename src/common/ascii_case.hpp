#pragma once

#include <string_view>

namespace murvek {

// ASCII case only, never the locale's: GTK sets the locale from the player's, and in some
// (Turkish) 'I' does not lower to 'i'. Header names, charset labels, URL schemes and the zip
// names' case clash test all mean ASCII.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether `s` begins with `prefix`, which is lower case, in any ASCII case.
constexpr bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (ascii_lower(s[i]) != prefix[i]) return false;
  return true;
}

}  // namespace murvek
