#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// What the HTTPS server receives and how it is told to answer.
namespace murvek::test {

// How the end of the body is marked on the wire.
enum class Framing {
  Length,   // Content-Length (the real size unless declared_length says otherwise)
  Chunked,  // Transfer-Encoding: chunked, one chunk per write
  Close,    // neither: the body ends when the connection closes
};

struct Response {
  int status = 200;
  std::string content_type = "text/plain";  // empty: no Content-Type header
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::filesystem::path file;  // when set, the body is streamed from this file instead
  Framing framing = Framing::Length;
  std::optional<std::uint64_t> declared_length;  // Content-Length to claim instead of the size
  std::size_t pieces = 1;                        // the body goes out in this many writes
  std::chrono::milliseconds piece_delay{0};      // pause between two pieces
  std::chrono::milliseconds head_delay{0};       // pause before the head is sent
  std::optional<std::uint64_t> cut_after;        // drop the connection (no TLS close) after N bytes
  std::optional<std::uint64_t> stall_after;      // after N body bytes pause for stall_for once
  std::chrono::milliseconds stall_for{0};
  std::uint64_t rate_limit_bps = 0;  // bytes per second; 0 is unlimited
  // With `ranges`, a 200 answer to a single "Range: bytes=A-B" (or "bytes=A-") becomes 206 with
  // those bytes, unless If-Range names neither `etag` nor the Last-Modified header given in
  // `headers`; a range that starts beyond the end becomes 416.
  bool ranges = false;
  std::string etag;  // sent as ETag when set
  // Sent instead of the true Content-Range of a 206 answer.
  std::optional<std::string> content_range;
};

Response text_response(int status, std::string body, std::string content_type = "text/plain");
Response redirect_response(std::string location, int status = 302);

struct Request {
  std::string method;
  std::string target;                          // as sent, query included
  std::string path;                            // target without the query
  std::map<std::string, std::string> headers;  // names lower-cased
};

using Handler = std::function<Response(const Request&)>;

// The request line and headers of `head` (up to the blank line); nullopt when the line is broken.
std::optional<Request> parse_request_head(const std::string& head);

std::string lower_ascii(std::string s);

}  // namespace murvek::test
