#include "common/http.hpp"

#include <curl/curl.h>
#include <sys/stat.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "common/utf8.hpp"

namespace murvek {

namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool file_exists(const char* path) {
  struct stat st {};
  return path && *path && ::stat(path, &st) == 0;
}

const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

// SSL_CERT_FILE / SSL_CERT_DIR replace the built-in locations the way OpenSSL's own default
// lookup does; curl itself never reads them. When curl's built-in bundle is missing (a build made
// for another distribution), fall back to the usual system bundle locations.
void set_trust_store(CURL* h) {
  if (const char* file = env_value("SSL_CERT_FILE")) {
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
  } else {
    char* builtin = nullptr;
    curl_easy_getinfo(h, CURLINFO_CAINFO, &builtin);
    if (!file_exists(builtin)) {
      static const char* const candidates[] = {
          "/etc/ssl/certs/ca-certificates.crt",
          "/etc/pki/tls/certs/ca-bundle.crt",
          "/etc/ssl/ca-bundle.pem",
          "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
          "/etc/ssl/cert.pem",
      };
      for (const char* c : candidates) {
        if (file_exists(c)) {
          curl_easy_setopt(h, CURLOPT_CAINFO, c);
          break;
        }
      }
    }
  }
  if (const char* dir = env_value("SSL_CERT_DIR")) curl_easy_setopt(h, CURLOPT_CAPATH, dir);
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct Transfer {
  CURL* handle = nullptr;
  const std::function<bool(const HttpHead&)>* on_head = nullptr;
  const std::function<bool(std::string_view)>* on_chunk = nullptr;
  // Per response head (a redirect chain delivers several).
  bool has_location = false;
  std::string content_type;
  std::string content_encoding;
  std::string etag;
  std::string last_modified;
  std::string content_range;
  bool head_delivered = false;
  bool aborted = false;
  // Stall watch: curl's own low-speed check averages over a few seconds, so a burst followed by
  // silence would outlive the time-out; this one counts from the last byte received.
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  curl_off_t last_dlnow = 0;
  long stall_timeout_s = 0;
  bool stalled = false;

  // Delivers the final head once; false when the callback ended the transfer.
  bool deliver_head() {
    head_delivered = true;
    HttpHead head;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &head.status);
    curl_off_t length = -1;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) head.content_length = static_cast<std::uint64_t>(length);
    head.content_type = content_type;
    head.content_encoding = content_encoding;
    head.etag = etag;
    head.last_modified = last_modified;
    head.content_range = content_range;
    if (!(*on_head)(head)) {
      aborted = true;
      return false;
    }
    return true;
  }
};

size_t header_cb(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_activity = std::chrono::steady_clock::now();
  std::string_view line(data, n);
  if (starts_with_nocase(line, "http/")) {
    t->has_location = false;
    t->content_type.clear();
    t->content_encoding.clear();
    t->etag.clear();
    t->last_modified.clear();
    t->content_range.clear();
  } else if (starts_with_nocase(line, "location:")) {
    t->has_location = !trim_ows(line.substr(9)).empty();
  } else if (starts_with_nocase(line, "content-type:")) {
    t->content_type = std::string(trim_ows(line.substr(13)));
  } else if (starts_with_nocase(line, "content-encoding:")) {
    t->content_encoding = std::string(trim_ows(line.substr(17)));
  } else if (starts_with_nocase(line, "etag:")) {
    t->etag = std::string(trim_ows(line.substr(5)));
  } else if (starts_with_nocase(line, "last-modified:")) {
    t->last_modified = std::string(trim_ows(line.substr(14)));
  } else if (starts_with_nocase(line, "content-range:")) {
    t->content_range = std::string(trim_ows(line.substr(14)));
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    // Interim answers and redirects that curl follows are not the response the caller sees.
    const bool interim = status >= 100 && status < 200;
    const bool followed = status >= 300 && status < 400 && t->has_location;
    if (!interim && !followed && !t->head_delivered && !t->deliver_head()) return 0;
  }
  return n;
}

size_t write_cb(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->head_delivered && !t->deliver_head()) return 0;
  if (!(*t->on_chunk)(std::string_view(data, n))) {
    t->aborted = true;
    return 0;
  }
  return n;
}

int progress_cb(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  curl_off_t connected = 0;
  curl_easy_getinfo(t->handle, CURLINFO_CONNECT_TIME_T, &connected);
  // Until a connection stands, the connect time-out is in charge.
  if (dlnow != t->last_dlnow || connected == 0) {
    t->last_dlnow = dlnow;
    t->last_activity = now;
    return 0;
  }
  if (now - t->last_activity >= std::chrono::seconds(t->stall_timeout_s)) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

}  // namespace

HttpResult http_get(const std::string& url, const std::function<bool(const HttpHead&)>& on_head,
                    const std::function<bool(std::string_view)>& on_chunk,
                    const HttpOptions& options) {
  global_init_once();
  CURL* h = curl_easy_init();
  if (!h) return {HttpOutcome::RequestFailed, "HTTP-Client konnte nicht erstellt werden"};

  Transfer t;
  t.handle = h;
  t.on_head = &on_head;
  t.on_chunk = &on_chunk;
  t.stall_timeout_s = options.stall_timeout_s;
  char error[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // A redirect may never leave verified HTTPS: the downloads' integrity rests on it.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  set_trust_store(h);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_s);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_s);
  // Larger reads mean fewer, larger pieces (one progress event each).
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 128L * 1024L);
  // A proxy's "200 Connection established" is not the server's answer: keep it out of the
  // head we hand on.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress_cb);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  curl_slist* headers = nullptr;
  for (const auto& line : options.headers) headers = curl_slist_append(headers, line.c_str());
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  const CURLcode rc = curl_easy_perform(h);
  HttpResult result;
  if (rc == CURLE_OK) {
    // A response whose head ended without the blank line curl saw (should not happen).
    if (!t.head_delivered && !t.deliver_head()) result.outcome = HttpOutcome::Aborted;
  } else if (t.aborted) {
    result.outcome = HttpOutcome::Aborted;
  } else {
    result.outcome = t.head_delivered ? HttpOutcome::BodyFailed : HttpOutcome::RequestFailed;
    if (t.stalled)
      result.message = "Operation too slow: nothing received for " +
                       std::to_string(options.stall_timeout_s) + " seconds";
    else
      result.message = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
  }
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  return result;
}

namespace {

enum class Charset { Utf8, Windows1252, Utf16Le, Utf16Be };

// The charset parameter of a media type, lower-cased and unquoted.
std::string charset_label(std::string_view content_type) {
  size_t pos = 0;
  while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
    ++pos;
    std::string_view param = trim_ows(content_type.substr(pos));
    param = param.substr(0, param.find(';'));
    if (!starts_with_nocase(param, "charset")) continue;
    std::string_view rest = trim_ows(param.substr(7));
    if (rest.empty() || rest.front() != '=') continue;
    rest = trim_ows(rest.substr(1));
    if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"')
      rest = rest.substr(1, rest.size() - 2);
    std::string label;
    for (char c : rest) label += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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
  if (label == "utf-16le" || label == "utf-16" || label == "ucs-2" || label == "unicode")
    return Charset::Utf16Le;
  if (label == "utf-16be") return Charset::Utf16Be;
  return Charset::Utf8;
}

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
    if (b >= 0x80 && b < 0xA0) cp = high[b - 0x80];
    append_utf8(out, cp);
  }
  return out;
}

std::string decode_utf16(std::string_view body, bool big_endian) {
  std::string out;
  out.reserve(body.size());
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
          append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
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
  return utf8_lossy(body);
}

}  // namespace murvek
