/*
 * Sends one HTTP/1.1 answer over TLS, including deliberately slow, mislabelled or broken ones.
 * write_response picks the body source, lets apply_range narrow it, writes the head and then sends
 * the body in blocks, with the pauses, rate limit and cut the Response asks for. `size` is the
 * length of the body after any range, and `sent` counts body bytes from its start. The result is
 * true only when the connection may carry another request; a failed write or a sleeper that
 * returns false ends the answer at once.
 */
#include "https_server/response_writer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_status.hpp"

namespace murvek::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// SSL_write takes an int length, so a call is capped at 1 MiB, and the loop goes on from wherever
// the last call stopped. With n = 0 nothing is written, which counts as success.
bool write_all(SSL* ssl, const char* data, size_t n) {
  while (n > 0) {
    int w = SSL_write(ssl, data, static_cast<int>(std::min<size_t>(n, 1 << 20)));
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The launcher's own table, so that both ends name a status alike.
std::string_view status_phrase(int status) {
  std::string_view phrase = reason_phrase(status);
  return phrase.empty() ? std::string_view("Status") : phrase;
}

// One range of "Range: bytes=A-B" or "bytes=A-"; false for anything else (lists included).
bool parse_range(const std::string& value, std::uint64_t size, std::uint64_t& from,
                 std::optional<std::uint64_t>& to) {
  if (!value.starts_with("bytes=") || value.find(',') != std::string::npos) return false;
  const std::size_t dash = value.find('-', 6);
  // Index 6 is the first character after "bytes=", so a dash there is the suffix form
  // "bytes=-500", which is not supported.
  if (dash == std::string::npos || dash == 6) return false;
  try {
    from = std::stoull(value.substr(6, dash - 6));
    to.reset();
    if (dash + 1 < value.size()) to = std::stoull(value.substr(dash + 1));
  } catch (...) {
    // stoull throws on text without a number and on overflow; both make the header count as
    // unusable.
    return false;
  }
  if (to && *to < from) return false;
  // Clamped after the order check, so "bytes=150-200" of 100 bytes still gets through and is
  // answered with 416. For size 0 the subtraction wraps, but apply_range returns its 416 before
  // using `to`.
  if (to && *to >= size) to = size - 1;
  return true;
}

// Turns `res` into the 206 answer for a single range when the validator still matches, or a
// 416 when the range starts beyond the end.
void apply_range(const Request& req, Response& res, std::uint64_t& size, std::FILE* file) {
  auto range = req.headers.find("range");
  std::uint64_t from = 0;
  std::optional<std::uint64_t> to;
  // Without a usable range the answer stays a whole 200.
  if (range == req.headers.end() || !parse_range(range->second, size, from, to)) return;
  if (auto if_range = req.headers.find("if-range"); if_range != req.headers.end()) {
    std::string last_modified;
    for (const auto& [name, value] : res.headers)
      if (lower_ascii(name) == "last-modified") last_modified = value;
    const std::string& v = if_range->second;
    if (!((!res.etag.empty() && v == res.etag) || (!last_modified.empty() && v == last_modified)))
      return;
  }
  if (from >= size) {
    res.status = 416;
    res.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    res.body.clear();
    res.file.clear();
    // Makes the body loop in write_response send nothing and Content-Length say 0.
    size = 0;
    return;
  }
  // Both ends are inclusive: "bytes=200-299" of 1000 bytes gives last = 299 and a new size of 100.
  const std::uint64_t last = to.value_or(size - 1);
  res.status = 206;
  res.headers.emplace_back("Content-Range", res.content_range.value_or(
                                                "bytes " + std::to_string(from) + "-" +
                                                std::to_string(last) + "/" + std::to_string(size)));
  if (file)
    std::fseek(file, static_cast<long>(from), SEEK_SET);
  else
    res.body = res.body.substr(from, last + 1 - from);
  size = last + 1 - from;
}

}  // namespace

bool write_response(SSL* ssl, const Request& req, Response res, const Sleeper& sleep_for,
                    const Counter& count, bool keep_open) {
  // Body source: the string or the file.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(nullptr, std::fclose);
  std::uint64_t size = res.body.size();
  if (!res.file.empty()) {
    file.reset(std::fopen(res.file.c_str(), "rb"));
    std::error_code ec;
    // A file that cannot be opened or measured counts as empty.
    size = file ? fs::file_size(res.file, ec) : 0;
    if (ec) size = 0;
  }

  // Has to come before the head is built, since it may change status, headers and size.
  if (res.ranges && res.status == 200) apply_range(req, res, size, file.get());
  if (!res.etag.empty()) res.headers.emplace_back("ETag", res.etag);
  if (res.ranges && res.status == 200) res.headers.emplace_back("Accept-Ranges", "bytes");

  std::uint64_t sent = 0;
  if (res.head_delay.count() > 0 && !sleep_for(res.head_delay)) return false;
  // The connection is kept only if a true Content-Length tells the client where the body ends;
  // with a false one it would misread where the next answer starts.
  const bool honest = res.framing == Framing::Length && !res.declared_length && !res.cut_after;
  keep_open = keep_open && honest;
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " +
                    std::string(status_phrase(res.status)) + "\r\n";
  if (!res.content_type.empty()) out += "Content-Type: " + res.content_type + "\r\n";
  for (const auto& [name, value] : res.headers) out += name + ": " + value + "\r\n";
  if (res.framing == Framing::Length)
    out += "Content-Length: " + std::to_string(res.declared_length.value_or(size)) + "\r\n";
  else if (res.framing == Framing::Chunked)
    out += "Transfer-Encoding: chunked\r\n";
  out += keep_open ? "\r\n" : "Connection: close\r\n\r\n";
  if (!write_all(ssl, out.data(), out.size())) return false;

  const bool head_only = req.method == "HEAD";
  // HEAD gets the same head, Content-Length included, but no body bytes.
  const std::uint64_t limit = head_only ? 0 : std::min(size, res.cut_after.value_or(size));
  const std::size_t pieces = std::max<std::size_t>(1, res.pieces);
  constexpr std::uint64_t kBlock = 256 * 1024;
  // A block is about a twentieth of a second's worth: 1,000,000 bytes/s gives 50,000 bytes. The
  // lower bound of 1 keeps rates below 20 from producing empty blocks.
  const std::uint64_t block =
      res.rate_limit_bps ? std::max<std::uint64_t>(1, std::min(kBlock, res.rate_limit_bps / 20))
                         : kBlock;
  std::vector<char> data;
  bool stalled = false;
  const auto start = Clock::now();
  for (std::size_t piece = 0; piece < pieces && sent < limit; ++piece) {
    if (piece > 0 && res.piece_delay.count() > 0 && !sleep_for(res.piece_delay)) return false;
    // For 10 bytes in 3 pieces the ends are 3, 6 and 10; with a cut after 5 they are 3 and 5.
    std::uint64_t piece_end = std::min(limit, size * (piece + 1) / pieces);
    if (piece + 1 == pieces) piece_end = limit;
    while (sent < piece_end) {
      if (res.stall_after && !stalled && sent >= *res.stall_after) {
        stalled = true;
        if (!sleep_for(res.stall_for)) return false;
      }
      std::uint64_t n = std::min(piece_end - sent, block);
      // Shortens the block so that `sent` lands exactly on stall_after and the pause comes at that
      // byte.
      if (res.stall_after && !stalled && sent < *res.stall_after)
        n = std::min(n, *res.stall_after - sent);
      if (file) {
        data.resize(n);
        // A short read ends the connection, because the head has already been sent.
        if (std::fread(data.data(), 1, n, file.get()) != n) return false;
      } else {
        data.assign(res.body.data() + sent, res.body.data() + sent + n);
      }
      if (res.framing == Framing::Chunked) {
        char size_line[32];
        // The chunk size is hexadecimal and leaves out its own line and the closing CRLF: 26 bytes
        // give "1a".
        std::snprintf(size_line, sizeof size_line, "%llx\r\n", static_cast<unsigned long long>(n));
        data.insert(data.begin(), size_line, size_line + std::strlen(size_line));
        data.push_back('\r');
        data.push_back('\n');
      }
      // Counted before the client can have them, so a count read after the answer is whole.
      if (count) count(n);
      if (!write_all(ssl, data.data(), data.size())) return false;
      sent += n;
      if (res.rate_limit_bps) {
        // The due time is reckoned from the start of the body, so rounding and slow writes do not
        // add up. 50,000 bytes at 1,000,000 bytes/s are due after 50 ms. After a stall the blocks
        // go out without waiting until they have caught up.
        auto due = start + std::chrono::microseconds(sent * 1'000'000 / res.rate_limit_bps);
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
        if (wait.count() > 0 && !sleep_for(wait)) return false;
      }
    }
  }
  // Covers a stall placed exactly at the end of what is sent, where the loop stops before it can
  // pause.
  if (res.stall_after && !stalled && sent >= *res.stall_after && !sleep_for(res.stall_for))
    return false;
  // A cut connection ends without the TLS close, as a dropped line would.
  if (res.cut_after && *res.cut_after < size) return false;
  // The zero-length chunk ends a chunked body. A HEAD answer has no body to end.
  if (res.framing == Framing::Chunked && !head_only && !write_all(ssl, "0\r\n\r\n", 5))
    return false;
  if (keep_open) return true;
  // Sends the TLS close notice, by which a client can tell a finished body under Framing::Close
  // from a dropped line.
  SSL_shutdown(ssl);
  return false;
}

}  // namespace murvek::test
