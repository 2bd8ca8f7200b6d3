/*
 * Turns a request path into one of the embedded assets, unpacked and with its content type. The
 * path is decoded and cleaned first, then tried under a few names against the table, and
 * index.html answers when none of them match.
 */
#include <brotli/decode.h>

#include <vector>

#include "common/utf8.hpp"
#include "host/asset_lookup.hpp"

namespace murvek::host {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%41" -> 'A'; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      int hi = i + 1 < s.size() ? hex_value(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop steps over the '%'. Decoded output is not read again, so
        // "%2541" ends as "%41".
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// `served_size` must be at least the unpacked size, because Brotli fails when the buffer is too
// small. A failure gives an empty body, not a missing asset.
std::string decompress(const AssetEntry& e) {
  std::string out(e.served_size, '\0');
  size_t size = out.size();
  if (BrotliDecoderDecompress(e.stored_size, e.data, &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) !=
      BROTLI_DECODER_RESULT_SUCCESS)
    return {};
  out.resize(size);
  return out;
}

}  // namespace

std::string content_type_for(std::string_view path) {
  auto ends = [&](std::string_view ext) {
    return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

// Each hit unpacks the asset anew; nothing is cached.
std::optional<Asset> asset_by_key(std::string_view key) {
  // Three entries: a direct scan beats hashing.
  for (std::size_t i = 0; i < kAssetEntryCount; ++i) {
    const AssetEntry& e = kAssetEntries[i];
    if (key == e.key) return Asset{e.key, content_type_for(e.key), decompress(e)};
  }
  return std::nullopt;
}

Asset lookup_asset(std::string_view request_path) {
  std::string_view p = request_path;
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // Escapes are decoded before the UTF-8 repair, since they can themselves produce invalid bytes.
  std::string path = utf8_lossy(percent_decode(p));
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  // "/help/" has become "help" here and tries /help, /help.html and /help/index.html in that
  // order; "/" has become index.html.
  for (const std::string& candidate : {path, path + ".html", path + "/index.html"}) {
    if (auto a = asset_by_key("/" + candidate)) return *a;
  }
  // Dereferenced without a test, so the table must hold "/index.html".
  return *asset_by_key("/index.html");
}

}  // namespace murvek::host
