#include "common/http.hpp"

#include <curl/curl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "common/ascii_case.hpp"
#include "common/header_text.hpp"
#include "common/player_text.hpp"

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
  std::string accept_ranges;
  bool head_delivered = false;
  bool aborted = false;
  // Low-speed watch over a sliding window: body bytes counted at moments a quarter second or
  // more apart, the oldest kept being the last one at least a window old. A byte now and then
  // no longer keeps a transfer alive, and a burst followed by silence fails one window later.
  struct Sample {
    std::chrono::steady_clock::time_point at;
    curl_off_t bytes;
  };
  std::deque<Sample> samples;
  long window_s = 0;
  long min_bytes_per_s = 0;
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
    head.accept_ranges = accept_ranges;
    // Each of these takes one round trip; a lost packet stretches one, seldom all.
    long connects = 0;
    curl_off_t looked_up = 0, connected = 0, secured = 0, asked = 0, answered = 0;
    curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &connects);
    curl_easy_getinfo(handle, CURLINFO_NAMELOOKUP_TIME_T, &looked_up);
    curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected);
    curl_easy_getinfo(handle, CURLINFO_APPCONNECT_TIME_T, &secured);
    curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &asked);
    curl_easy_getinfo(handle, CURLINFO_STARTTRANSFER_TIME_T, &answered);
    curl_off_t least = answered > asked ? answered - asked : 0;
    auto keep = [&](curl_off_t from, curl_off_t to) {
      if (to > from && (least == 0 || to - from < least)) least = to - from;
    };
    if (connects > 0) {
      keep(looked_up, connected);
      keep(connected, secured);
    }
    head.round_trip = std::chrono::microseconds(least);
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
  std::string_view line(data, n);
  if (starts_with_nocase(line, "http/")) {
    t->has_location = false;
    t->content_type.clear();
    t->content_encoding.clear();
    t->etag.clear();
    t->last_modified.clear();
    t->content_range.clear();
    t->accept_ranges.clear();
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
  } else if (starts_with_nocase(line, "accept-ranges:")) {
    t->accept_ranges = std::string(trim_ows(line.substr(14)));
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
  if (t->window_s <= 0) return 0;
  const auto now = std::chrono::steady_clock::now();
  curl_off_t connected = 0;
  curl_easy_getinfo(t->handle, CURLINFO_CONNECT_TIME_T, &connected);
  // Until a connection stands, the connect time-out is in charge.
  if (connected == 0) {
    t->samples.clear();
    return 0;
  }
  auto& s = t->samples;
  if (s.empty() || now - s.back().at >= std::chrono::milliseconds(250)) s.push_back({now, dlnow});
  const auto window_start = now - std::chrono::seconds(t->window_s);
  while (s.size() >= 2 && s[1].at <= window_start) s.pop_front();
  if (s.front().at <= window_start &&
      dlnow - s.front().bytes < static_cast<curl_off_t>(t->min_bytes_per_s) * t->window_s) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

}  // namespace

HttpSession::HttpSession() {
  global_init_once();
  handle_ = curl_easy_init();
}

HttpSession::~HttpSession() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

HttpResult http_get(const std::string& url, const std::function<bool(const HttpHead&)>& on_head,
                    const std::function<bool(std::string_view)>& on_chunk,
                    const HttpOptions& options) {
  global_init_once();
  CURL* h = options.session ? static_cast<CURL*>(options.session->handle()) : curl_easy_init();
  // The options start afresh; the open connections stay.
  if (h && options.session) curl_easy_reset(h);
  if (!h) return {HttpOutcome::RequestFailed, reason_text(ReasonKind::http_client)};

  Transfer t;
  t.handle = h;
  t.on_head = &on_head;
  t.on_chunk = &on_chunk;
  t.window_s = options.low_speed_window_s;
  t.min_bytes_per_s = options.min_bytes_per_s;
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
  if (options.deadline_s > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT, options.deadline_s);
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
      result.message = "Operation too slow: less than " + std::to_string(options.min_bytes_per_s) +
                       " bytes per second over the last " +
                       std::to_string(options.low_speed_window_s) + " seconds";
    else
      result.message = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
  }
  if (!options.session) curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  return result;
}

}  // namespace murvek
