#include "install/archive_source.hpp"

#include <algorithm>

#include "common/player_text.hpp"
#include "unzip/central_directory.hpp"

namespace murvek {

namespace {

// The archive's end, fetched first: end records and, for most games, the whole directory.
constexpr std::uint64_t kTailBytes = 256 * 1024;

}  // namespace

Result<DirectoryAt> fetch_directory(ArchiveSource& source) {
  const std::uint64_t size = source.size();
  const ByteRange tail{size - std::min(size, kTailBytes), size};
  if (Status got = source.fetch({tail}); !got) return fail(got.error());
  std::optional<std::uint64_t> start = directory_start(source.fd(), size);
  if (!start) return fail(ReasonKind::no_directory_at_end);
  if (*start < tail.begin) {
    if (Status got = source.fetch({{*start, tail.begin}}); !got) return fail(got.error());
  }
  return DirectoryAt{*start, std::min(*start, tail.begin)};
}

}  // namespace murvek
