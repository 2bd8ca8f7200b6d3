#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http.hpp"

// A file fetched as consecutive pieces with single-range requests over several connections,
// from one or more servers that hold the same file. Pieces may arrive in any order; they are
// handed on in order on the calling thread, with at most `window` bytes held in memory.
namespace murvek {

struct PieceSource {
  std::string url;
  // The validator its answers must carry; empty: taken from its first answer.
  std::string validator;
};

struct PieceFetch {
  std::vector<PieceSource> sources;  // the first is the primary
  std::uint64_t begin = 0;           // what lies before was handed on already
  std::uint64_t end = 0;             // where to stop; 0: the file's end
  std::uint64_t file_size = 0;
  unsigned max_connections = 8;
  std::uint64_t window = 64 << 20;
  // One connection's bytes per second so far: more connections are kept only while they beat it.
  double single_rate = 0;
  HttpOptions http;
};

struct PieceOutcome {
  // Why the fetch stopped, for "Download-Fehler: "; nothing when every byte was handed on or
  // `sink` stopped it.
  std::optional<std::string> failure;
  std::vector<std::uint64_t> bytes_from;  // per source: bytes handed on
  std::vector<bool> dropped;              // per source: refused, stalled or broke off
  std::vector<std::string> validators;    // per source: what its answers carried, for later fetches
  unsigned peak_connections = 0;
};

// Bytes [begin, end) to `sink`, in order; `sink` returning false stops the fetch. A source
// that fails while another remains is dropped and its piece asked of another; the last source
// left is resumed as often as `http.resume_pauses` allows per piece.
PieceOutcome fetch_pieces(const PieceFetch& fetch,
                          const std::function<bool(std::string_view)>& sink);

}  // namespace murvek
