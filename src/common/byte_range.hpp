#pragma once

#include <cstdint>
#include <vector>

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

}  // namespace murvek
