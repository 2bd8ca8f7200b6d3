// libFuzzer harness: one input is one deflate64 stream, handed over in uneven pieces.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "unzip/inflate64.hpp"

namespace {
constexpr std::size_t kMaxOutput = 64u << 20;
}

// Piece sizes run 1, 8, 57, 400, 2801, 3236 and stay within 1 to 4093, so stream elements get
// split at changing places. Once the input is used up the reader answers 0; the writer answers
// false beyond 64 MiB of output.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t pos = 0;
  std::size_t piece = 1;
  std::size_t produced = 0;
  murvek::inflate64(
      [&](std::uint8_t* out, std::size_t room) {
        std::size_t n = std::min({room, size - pos, piece});
        std::memcpy(out, data + pos, n);
        pos += n;
        piece = piece * 7 % 4093 + 1;
        return static_cast<std::ptrdiff_t>(n);
      },
      [&](const std::uint8_t*, std::size_t n) {
        produced += n;
        return produced <= kMaxOutput;
      });
  return 0;
}
