/*
 * Turns the bytes of a body into UTF-8 text. A byte order mark settles the encoding; failing that,
 * the charset label is cut out of the content type and mapped to one of four decoders. The
 * windows-1252 and UTF-16 decoders build their output one code point at a time through
 * append_utf8, while UTF-8 input goes through utf8_lossy.
 */
#include "common/body_text.hpp"

#include <array>

#include "common/ascii_case.hpp"
#include "common/header_text.hpp"
#include "common/utf8.hpp"

namespace murvek {

namespace {

enum class Charset { Utf8, Windows1252, Utf16Le, Utf16Be };

// The charset parameter of a media type, lower-cased and unquoted.
std::string charset_label(std::string_view content_type) {
  // Each round starts behind the next semicolon, so the media type itself is never taken for a
  // parameter. For example, text/html; Charset="ISO-8859-1" gives iso-8859-1.
  size_t pos = 0;
  while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
    ++pos;
    std::string_view param = trim_ows(content_type.substr(pos));
    param = param.substr(0, param.find(';'));
    if (!starts_with_nocase(param, "charset")) continue;
    std::string_view rest = trim_ows(param.substr(7));
    // Rejects longer names that merely begin with "charset", such as charsetx=1, and goes on to
    // the next parameter.
    if (rest.empty() || rest.front() != '=') continue;
    rest = trim_ows(rest.substr(1));
    if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"')
      rest = rest.substr(1, rest.size() - 2);
    std::string label;
    for (char c : rest) label += ascii_lower(c);
    return label;
  }
  return {};
}

// Unknown labels fall back to UTF-8; the single-byte Latin labels all mean windows-1252, as
// browsers read them.
Charset charset_from_label(const std::string& label) {
  static const char* const latin[] = {"us-ascii",    "ascii",           "ansi_x3.4-1968",
                                      "iso-8859-1",  "iso8859-1",       "iso88591",
                                      "iso_8859-1",  "latin1",          "l1",
                                      "cp819",       "ibm819",          "iso-ir-100",
                                      "csisolatin1", "windows-1252",    "cp1252",
                                      "x-cp1252",    "iso_8859-1:1987", "us"};
  for (const char* l : latin)
    if (label == l) return Charset::Windows1252;
  // UTF-16 labels without a byte order are read as little-endian; a mark in the body has already
  // been dealt with by then.
  if (label == "utf-16le" || label == "utf-16" || label == "ucs-2" || label == "unicode")
    return Charset::Utf16Le;
  if (label == "utf-16be") return Charset::Utf16Be;
  return Charset::Utf8;
}

// Writes one to four bytes by the size of cp: U+20AC takes the three-byte branch and becomes E2 82
// AC. Surrogates are not checked here, so callers must replace them first.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string decode_windows1252(std::string_view body) {
  // 0x80..0x9F; the five unassigned bytes map to the C1 control of the same value.
  static constexpr std::array<char16_t, 32> high = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(body.size());
  for (unsigned char b : body) {
    char32_t cp = b;
    // Only 0x80 to 0x9F need the table: 0x80 becomes U+20AC, whereas 0xE9 already equals its code
    // point U+00E9.
    if (b >= 0x80 && b < 0xA0) cp = high[b - 0x80];
    append_utf8(out, cp);
  }
  return out;
}

std::string decode_utf16(std::string_view body, bool big_endian) {
  std::string out;
  out.reserve(body.size());
  // Reads two bytes, so i + 1 must lie inside the body; both calls check that beforehand.
  auto unit = [&](size_t i) -> char16_t {
    auto a = static_cast<unsigned char>(body[i]), b = static_cast<unsigned char>(body[i + 1]);
    return static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
  };
  size_t i = 0;
  while (i + 1 < body.size()) {
    char16_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u < 0xDC00) {
      if (i + 1 < body.size()) {
        char16_t low = unit(i);
        if (low >= 0xDC00 && low < 0xE000) {
          i += 2;
          // Each half carries ten bits above an offset of 0x10000: D83D DE00 gives 0x10000 +
          // 0xF400 + 0x200 = U+1F600.
          append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      // A high surrogate without its partner is replaced alone. The unit after it has not been
      // consumed and is decoded in the next round.
      append_utf8(out, 0xFFFD);
    } else if (u >= 0xDC00 && u < 0xE000) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  if (i < body.size()) append_utf8(out, 0xFFFD);  // an odd byte at the end
  return out;
}

}  // namespace

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  // A byte order mark decides over the declared charset and is not part of the text.
  if (body.starts_with("\xEF\xBB\xBF")) return utf8_lossy(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return decode_utf16(body.substr(2), false);
  if (body.starts_with("\xFE\xFF")) return decode_utf16(body.substr(2), true);
  switch (charset_from_label(charset_label(content_type))) {
    case Charset::Windows1252:
      return decode_windows1252(body);
    case Charset::Utf16Le:
      return decode_utf16(body, false);
    case Charset::Utf16Be:
      return decode_utf16(body, true);
    case Charset::Utf8:
      break;
  }
  // Reached for a missing or unknown label as well as for a declared UTF-8.
  return utf8_lossy(body);
}

}  // namespace murvek
