#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http.hpp"

// A file fetched as consecutive pieces with single-range requests over several connections,
// from one or more servers that hold the same file. Pieces may arrive in any order; they are
// handed on in order on the calling thread, with at most `window` bytes held in memory, or
// written in place into `file` as they arrive.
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
  // When open: each piece is written at its offset as it arrives, so pieces need no memory and
  // may run further ahead; the sink gets the bytes in order, read back, and must not write them.
  int file = -1;
  // One round trip to the primary, when the caller has measured it (`HttpHead::round_trip`):
  // steps and pieces are timed by it from the start.
  std::chrono::microseconds round_trip{0};
  // At the end an idle connection takes over the second half of the slowest piece; what was
  // already on its way to the slow one then comes twice.
  bool share_slow_end = false;
};

struct PieceOutcome {
  // Why the fetch stopped, for "Download-Fehler: "; nothing when every byte was handed on,
  // `sink` stopped it or `file_error` says why.
  std::optional<std::string> failure;
  int file_error = 0;                     // the errno of a failed write to or read of `file`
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

class PieceScheduler;

// The same, started while the caller still reads the file from its start on a stream of its
// own: that stream counts as one of the connections until `finish`, so the others get going
// during it instead of after it. Pieces start at `begin` or later: while no other connection
// is wanted, the stream goes on, up to the whole file, and ends where the first piece starts.
class LedPieceFetch {
 public:
  explicit LedPieceFetch(const PieceFetch& fetch);
  // Stops the workers when `finish` was never called.
  ~LedPieceFetch();
  LedPieceFetch(const LedPieceFetch&) = delete;
  LedPieceFetch& operator=(const LedPieceFetch&) = delete;

  // The caller's stream received `bytes` more: how many of them it keeps. Fewer, or reaching
  // the first piece (the next call keeps none), ends the stream. They count with the pieces'
  // to steer the connections.
  std::uint64_t lead(std::uint64_t bytes);
  // The caller's stream stopped at `from`: what it lacks up to the first piece is fetched
  // first, then everything is handed on from there. Once only.
  PieceOutcome finish(std::uint64_t from, const std::function<bool(std::string_view)>& sink);

 private:
  std::unique_ptr<PieceScheduler> scheduler_;
};

}  // namespace murvek
