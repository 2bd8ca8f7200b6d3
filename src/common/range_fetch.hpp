#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/http.hpp"
#include "common/result.hpp"

namespace murvek {

// Bytes [begin, end) of a file on the server.
struct ByteRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t size() const { return end - begin; }
  bool operator==(const ByteRange&) const = default;
};

// Sorted, with ranges that touch or overlap joined into one.
std::vector<ByteRange> merge_ranges(std::vector<ByteRange> ranges);

// Pieces of one file fetched with single-range requests into a file of the same layout. Every
// answer must be a 206 for exactly the range asked, of a file of `file_size` bytes, with the
// validator (strong ETag, else Last-Modified) of the first answer; anything else ends the fetch, as
// does a range that still breaks off after the resumes `http.resume_pauses` allows.
struct RangeFetch {
  std::string url;
  std::uint64_t file_size = 0;
  int fd = -1;  // each range is written at its own offset
  unsigned parallel = 4;
  HttpOptions http;
  // Set by the first answer when empty; later fetches of the same file pass it on.
  std::string validator;
  bool validator_known = false;
  // Body bytes written so far by this fetch and earlier ones; may be set before a fetch.
  std::uint64_t fetched = 0;
  // After each piece is written, with `fetched`; never called by two threads at once.
  std::function<void(std::uint64_t fetched)> on_progress;
};

// Fetches `ranges` (up to `parallel` at once). The failure says why, for the caller's log: it
// is never shown, the caller falls back to the whole file.
Status fetch_ranges(RangeFetch& fetch, const std::vector<ByteRange>& ranges);

}  // namespace murvek
