// libFuzzer harness: one input is the text of a release.json. A launcher without keys reads
// what the server serves unverified, so no text may crash the reader; what it reads must
// survive being written and read again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/release_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = murvek::read_manifest({reinterpret_cast<const char*>(data), size});
  if (read.ok()) {
    auto again = murvek::read_manifest(murvek::write_manifest(read.value()));
    if (!again.ok() || again.value().sequence != read.value().sequence ||
        again.value().game.entries.size() != read.value().game.entries.size())
      std::abort();
  }
  return 0;
}
