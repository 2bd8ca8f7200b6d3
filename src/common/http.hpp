#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/build_config.hpp"

namespace murvek {

// Head of the final response (after redirects).
struct HttpHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // as declared by the server
  std::string content_type;                     // empty when none was sent
  std::string content_encoding;                 // empty when none was sent
  std::string etag;                             // empty when none was sent
  std::string last_modified;                    // empty when none was sent
  std::string content_range;                    // empty when none was sent
  std::string accept_ranges;                    // empty when none was sent
  // About one round trip to the server (or the proxy): the least of the TCP and TLS handshakes'
  // times (on a new connection) and the request's time to its answer; 0 when unknown.
  std::chrono::microseconds round_trip{0};
};

// A handle kept across requests, so that one worker's requests to a server go over one
// connection where the server keeps it open. One thread at a time.
class HttpSession {
 public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;
  void* handle() const { return handle_; }

 private:
  void* handle_;  // CURL*
};

struct HttpOptions {
  // Until the connection stands. Under 10 s, so that a start without any answer from the server
  // still offers the installed game within 10 s; a dropped SYN is sent again after 1, 3 and 7 s.
  long connect_timeout_s = 8;
  // Once it stands, fewer than `min_bytes_per_s` body bytes a second on average over any
  // `low_speed_window_s` fail the transfer: a trickle is as good as a stall.
  long low_speed_window_s = kDownloadLowSpeedWindowS;
  long min_bytes_per_s = 1024;
  long deadline_s = 0;               // for the whole request, head and body; 0: none
  std::vector<std::string> headers;  // extra request header lines ("Range: bytes=10-")
  // When set, the request runs on this handle and leaves its connection open for the next.
  HttpSession* session = nullptr;
  // Pauses before each reconnect of a download that may resume; their count is the number of
  // reconnects.
  std::vector<std::chrono::milliseconds> resume_pauses = {
      std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)};
};

// Where a GET stopped.
enum class HttpOutcome {
  Done,           // the whole body arrived
  RequestFailed,  // no response: name, connection, TLS, redirects, time-out before the head
  BodyFailed,     // the head arrived but the body could not be read completely
  Aborted,        // a callback returned false
};

struct HttpResult {
  HttpOutcome outcome = HttpOutcome::Done;
  std::string message;  // the client's description for RequestFailed / BodyFailed
};

// One GET on a fresh handle: `Accept: */*`, no user agent, at most 10 redirects, certificate and
// host name verified (SSL_CERT_FILE / SSL_CERT_DIR honoured), proxies from the environment.
// `on_head` is called once with the final response's head; returning false ends the transfer
// before any body byte is passed on. `on_chunk` receives each piece of the body as it arrives;
// returning false aborts. A body shorter than its declared length is BodyFailed.
HttpResult http_get(const std::string& url, const std::function<bool(const HttpHead&)>& on_head,
                    const std::function<bool(std::string_view)>& on_chunk,
                    const HttpOptions& options = {});

}  // namespace murvek
