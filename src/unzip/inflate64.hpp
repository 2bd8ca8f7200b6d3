#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace murvek {

// Fills the buffer with up to `size` compressed bytes; 0 means the input has ended, a negative
// value that reading failed (the caller keeps its own reason).
using Inflate64Input = std::function<std::ptrdiff_t(std::uint8_t* data, std::size_t size)>;

// Takes the next piece of decoded bytes; false stops decoding (the caller keeps its reason).
using Inflate64Output = std::function<bool(const std::uint8_t* data, std::size_t size)>;

enum class Inflate64Outcome { done, corrupt, input_failed, output_failed };

struct Inflate64Result {
  Inflate64Outcome outcome;
  std::string detail;  // what was wrong with the data, for `corrupt`
};

// Decodes one deflate64 stream: deflate with a 64 KiB window, length code 285 carrying 16 extra
// bits and distance codes 30 and 31. Memory use is fixed, whatever the stream's length.
Inflate64Result inflate64(const Inflate64Input& input, const Inflate64Output& output);

}  // namespace murvek
