/*
 * Sorts by start, then sweeps once, growing the last merged range or opening a new one.
 */
#include "common/byte_range.hpp"

#include <algorithm>

namespace murvek {

std::vector<ByteRange> merge_ranges(std::vector<ByteRange> ranges) {
  std::erase_if(ranges, [](const ByteRange& r) { return r.end <= r.begin; });
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.begin < b.begin; });
  std::vector<ByteRange> merged;
  for (const ByteRange& r : ranges) {
    // Ends are exclusive, so [0, 5) and [5, 9) touch and become [0, 9).
    if (!merged.empty() && r.begin <= merged.back().end)
      merged.back().end = std::max(merged.back().end, r.end);
    else
      merged.push_back(r);
  }
  return merged;
}

}  // namespace murvek
