#include "https_server/response_writer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_status.hpp"

namespace murvek::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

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

// Turns `res` into the 206 answer for "Range: bytes=N-" when the validator still matches.
void apply_range(const Request& req, Response& res, std::uint64_t& size, std::FILE* file) {
  auto range = req.headers.find("range");
  if (range == req.headers.end() || !range->second.starts_with("bytes=") ||
      !range->second.ends_with("-"))
    return;
  std::uint64_t from = 0;
  try {
    from = std::stoull(range->second.substr(6, range->second.size() - 7));
  } catch (...) {
    return;
  }
  if (auto if_range = req.headers.find("if-range"); if_range != req.headers.end()) {
    std::string last_modified;
    for (const auto& [name, value] : res.headers)
      if (lower_ascii(name) == "last-modified") last_modified = value;
    const std::string& v = if_range->second;
    if (!((!res.etag.empty() && v == res.etag) || (!last_modified.empty() && v == last_modified)))
      return;
  }
  if (from >= size) return;
  res.status = 206;
  res.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                std::to_string(size - 1) + "/" +
                                                std::to_string(size));
  if (file)
    std::fseek(file, static_cast<long>(from), SEEK_SET);
  else
    res.body.erase(0, from);
  size -= from;
}

}  // namespace

void write_response(SSL* ssl, const Request& req, Response res, const Sleeper& sleep_for) {
  // Body source: the string or the file.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(nullptr, std::fclose);
  std::uint64_t size = res.body.size();
  if (!res.file.empty()) {
    file.reset(std::fopen(res.file.c_str(), "rb"));
    std::error_code ec;
    size = file ? fs::file_size(res.file, ec) : 0;
    if (ec) size = 0;
  }

  if (res.ranges && res.status == 200) apply_range(req, res, size, file.get());
  if (!res.etag.empty()) res.headers.emplace_back("ETag", res.etag);

  if (res.head_delay.count() > 0 && !sleep_for(res.head_delay)) return;
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " +
                    std::string(status_phrase(res.status)) + "\r\n";
  if (!res.content_type.empty()) out += "Content-Type: " + res.content_type + "\r\n";
  for (const auto& [name, value] : res.headers) out += name + ": " + value + "\r\n";
  if (res.framing == Framing::Length)
    out += "Content-Length: " + std::to_string(res.declared_length.value_or(size)) + "\r\n";
  else if (res.framing == Framing::Chunked)
    out += "Transfer-Encoding: chunked\r\n";
  out += "Connection: close\r\n\r\n";
  if (!write_all(ssl, out.data(), out.size())) return;

  const bool head_only = req.method == "HEAD";
  const std::uint64_t limit = head_only ? 0 : std::min(size, res.cut_after.value_or(size));
  const std::size_t pieces = std::max<std::size_t>(1, res.pieces);
  constexpr std::uint64_t kBlock = 256 * 1024;
  const std::uint64_t block =
      res.rate_limit_bps ? std::max<std::uint64_t>(1, std::min(kBlock, res.rate_limit_bps / 20))
                         : kBlock;
  std::vector<char> data;
  std::uint64_t sent = 0;
  bool stalled = false;
  const auto start = Clock::now();
  for (std::size_t piece = 0; piece < pieces && sent < limit; ++piece) {
    if (piece > 0 && res.piece_delay.count() > 0 && !sleep_for(res.piece_delay)) return;
    std::uint64_t piece_end = std::min(limit, size * (piece + 1) / pieces);
    if (piece + 1 == pieces) piece_end = limit;
    while (sent < piece_end) {
      if (res.stall_after && !stalled && sent >= *res.stall_after) {
        stalled = true;
        if (!sleep_for(res.stall_for)) return;
      }
      std::uint64_t n = std::min(piece_end - sent, block);
      if (res.stall_after && !stalled && sent < *res.stall_after)
        n = std::min(n, *res.stall_after - sent);
      if (file) {
        data.resize(n);
        if (std::fread(data.data(), 1, n, file.get()) != n) return;
      } else {
        data.assign(res.body.data() + sent, res.body.data() + sent + n);
      }
      if (res.framing == Framing::Chunked) {
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%llx\r\n", static_cast<unsigned long long>(n));
        data.insert(data.begin(), size_line, size_line + std::strlen(size_line));
        data.push_back('\r');
        data.push_back('\n');
      }
      if (!write_all(ssl, data.data(), data.size())) return;
      sent += n;
      if (res.rate_limit_bps) {
        auto due = start + std::chrono::microseconds(sent * 1'000'000 / res.rate_limit_bps);
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
        if (wait.count() > 0 && !sleep_for(wait)) return;
      }
    }
  }
  if (res.stall_after && !stalled && sent >= *res.stall_after && !sleep_for(res.stall_for)) return;
  // A cut connection ends without the TLS close, as a dropped line would.
  if (res.cut_after && *res.cut_after < size) return;
  if (res.framing == Framing::Chunked && !head_only && !write_all(ssl, "0\r\n\r\n", 5)) return;
  SSL_shutdown(ssl);
}

}  // namespace murvek::test
