#include "common/version_text.hpp"

#include "common/utf8.hpp"

namespace murvek {

namespace {

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string trim_version(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    auto c = utf8_char_at(text, begin);
    if (!c || !is_white_space(c->code_point)) break;
    begin += c->length;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back over continuation bytes to the start of the last sequence; no white space
    // needs more than three bytes.
    size_t start = end - 1;
    while (start > begin && end - start < 3 && is_continuation(text[start])) --start;
    auto c = utf8_char_at(text.substr(0, end), start);
    if (!c || c->length != end - start || !is_white_space(c->code_point)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace murvek
