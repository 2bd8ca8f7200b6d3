/*
 * Decides which bytes form well-formed UTF-8, and on that base decodes one character, checks a
 * whole text or rewrites it with U+FFFD where it does not fit. The public functions share
 * valid_sequence, so they agree on what is well formed.
 */
#include "common/utf8.hpp"

namespace murvek {

namespace {

// Length of the valid sequence starting at `i`, or 0 with `bad` = length of the maximal
// invalid prefix to replace (always >= 1).
size_t valid_sequence(std::string_view s, size_t i, size_t& bad) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  size_t need;
  // Four lead bytes narrow the range of the second byte. E0 needs at least A0 and F0 at least 90,
  // since lower values would be overlong forms; ED stops at 9F to keep surrogates out, and F4 at
  // 8F to stay within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) return 0;
    bad = k + 1;
  }
  return need + 1;
}

}  // namespace

std::optional<Utf8Char> utf8_char_at(std::string_view s, size_t i) {
  if (i >= s.size()) return std::nullopt;
  size_t bad;
  size_t n = valid_sequence(s, i, bad);
  if (n == 0) return std::nullopt;
  static constexpr unsigned char kLeadBits[] = {0x7F, 0x1F, 0x0F, 0x07};
  // E2 82 AC: the lead leaves 2, then 2 * 64 + 2 = 130, then 130 * 64 + 44 = 8364, which is
  // U+20AC.
  char32_t cp = static_cast<unsigned char>(s[i]) & kLeadBits[n - 1];
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return Utf8Char{cp, n};
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t bad;
    size_t n = valid_sequence(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t bad;
    size_t n = valid_sequence(s, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // `bad` counted the lead byte and the continuation bytes that still fitted.
      i += bad > 1 ? bad - 1 : 1;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace murvek
