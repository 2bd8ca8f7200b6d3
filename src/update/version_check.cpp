#include "update/version_check.hpp"

#include <cstdint>
#include <optional>

#include "common/http_status.hpp"
#include "install/settings.hpp"

namespace murvek {

namespace {

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The code point of a well-formed sequence of `len` bytes at `p`, or nothing.
std::optional<char32_t> decode(std::string_view s, size_t p, size_t len) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[p + i]); };
  if (p + len > s.size()) return std::nullopt;
  for (size_t i = 1; i < len; ++i)
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
  switch (len) {
    case 1:
      return b(0) < 0x80 ? std::optional<char32_t>(b(0)) : std::nullopt;
    case 2: {
      char32_t cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
      return (b(0) & 0xE0) == 0xC0 && cp >= 0x80 ? std::optional(cp) : std::nullopt;
    }
    case 3: {
      char32_t cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      return (b(0) & 0xF0) == 0xE0 && cp >= 0x800 ? std::optional(cp) : std::nullopt;
    }
    default:
      return std::nullopt;  // no white space needs four bytes
  }
}

size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

// A version file is a few bytes; anything this large is not one and is not read further.
constexpr std::size_t kMaxVersionBody = 64 * 1024;

Result<UpdateInfo> fetch_version(const std::string& url, const std::string& current,
                                 const std::string& request_failed, const HttpOptions& options) {
  std::string body;
  std::string content_type;
  std::optional<std::string> refused;
  HttpResult r = http_get(
      url,
      [&](const HttpHead& head) {
        // An error page is not the version file.
        if (head.status < 200 || head.status > 299) {
          refused = request_failed + http_status_text(head.status);
          return false;
        }
        if (head.content_length && *head.content_length > kMaxVersionBody) {
          refused = "Version lesen fehlgeschlagen: Die Versionsdatei ist größer als 64 KiB";
          return false;
        }
        content_type = head.content_type;
        return true;
      },
      [&](std::string_view piece) {
        if (body.size() + piece.size() > kMaxVersionBody) {
          refused = "Version lesen fehlgeschlagen: Die Versionsdatei ist größer als 64 KiB";
          return false;
        }
        body.append(piece);
        return true;
      },
      options);
  if (refused) return fail(*refused);
  if (r.outcome == HttpOutcome::RequestFailed) return fail(request_failed + r.message);
  if (r.outcome != HttpOutcome::Done) return fail("Version lesen fehlgeschlagen: " + r.message);
  UpdateInfo info;
  info.current_version = current;
  info.latest_version = trim_version(decode_body_text(body, content_type));
  info.update_available = info.latest_version != info.current_version;
  return info;
}

}  // namespace

nlohmann::ordered_json to_json(const UpdateInfo& info) {
  nlohmann::ordered_json j;
  j["update_available"] = info.update_available;
  j["current_version"] = info.current_version;
  j["latest_version"] = info.latest_version;
  return j;
}

std::string trim_version(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = sequence_length(static_cast<unsigned char>(text[begin]));
    auto cp = decode(text, begin, len);
    if (!cp || !is_white_space(*cp)) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back over continuation bytes to the start of the last sequence (at most three).
    size_t start = end - 1;
    while (start > begin && end - start < 3 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    auto cp = decode(text, start, end - start);
    if (!cp || sequence_length(static_cast<unsigned char>(text[start])) != end - start ||
        !is_white_space(*cp))
      break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

Result<UpdateInfo> check_for_updates(const AppHandle& app, const std::string& base_url,
                                     const HttpOptions& options) {
  const Settings settings = load_settings(app);
  return fetch_version(base_url + "/version.txt", settings.installed_version.value_or("0.0.0"),
                       "Update-Check fehlgeschlagen: ", options);
}

Result<UpdateInfo> check_launcher_update(const std::string& base_url,
                                         const std::string& current_version,
                                         const HttpOptions& options) {
  return fetch_version(base_url + "/launcher-version.txt", current_version,
                       "Launcher-Update-Check fehlgeschlagen: ", options);
}

}  // namespace murvek
