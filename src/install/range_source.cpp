#include "install/range_source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/os_error.hpp"
#include "common/player_text.hpp"
#include "unzip/central_directory.hpp"

namespace murvek {

namespace fs = std::filesystem;

namespace {

// Pieces fetched at once.
constexpr unsigned kParallelRanges = 4;
// The archive's end, fetched first: end records and, for most games, the whole directory.
constexpr std::uint64_t kTailBytes = 256 * 1024;

}  // namespace

RangeSource::RangeSource(const AppHandle& app, const std::string& url, fs::path temp_file,
                         std::uint64_t size, const HttpOptions& options)
    : temp_file_(std::move(temp_file)), start_(std::chrono::steady_clock::now()) {
  fetch_.url = url;
  fetch_.file_size = size;
  fetch_.parallel = kParallelRanges;
  fetch_.http = options;
  fetch_.on_progress = [this, app](std::uint64_t fetched) {
    if (on_piece_) on_piece_(fetched);
    if (total_ == 0) return;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    nlohmann::ordered_json progress;
    progress["downloaded"] = fetched;
    progress["total"] = total_.load();
    progress["speed_mbps"] = elapsed > 0 ? static_cast<double>(fetched) / elapsed / 1e6 : 0.0;
    app.emit("download-progress", progress);
  };
}

// The pieces are no use to anyone once the update has ended, one way or the other.
RangeSource::~RangeSource() {
  if (file_.get() >= 0) ::unlink(temp_file_.c_str());
}

Status RangeSource::open() {
  file_.reset(::open(temp_file_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file_.get() < 0 || ::ftruncate(file_.get(), static_cast<off_t>(fetch_.file_size)) != 0)
    return fail(ReasonKind::temp_file, {last_os_error_text()});
  fetch_.fd = file_.get();
  return ok_status();
}

Result<std::uint64_t> RangeSource::fetch_directory() {
  const std::uint64_t size = fetch_.file_size;
  const ByteRange tail{size - std::min(size, kTailBytes), size};
  if (Status got = fetch_unannounced({tail}); !got) return fail(got.error());
  std::optional<std::uint64_t> start = directory_start(file_.get(), size);
  if (!start) return fail(ReasonKind::no_directory_at_end);
  if (*start < tail.begin) {
    if (Status got = fetch_unannounced({{*start, tail.begin}}); !got) return fail(got.error());
  }
  held_from_ = std::min(*start, tail.begin);
  return *start;
}

Status RangeSource::fetch(const std::vector<ByteRange>& ranges) {
  for (const ByteRange& r : ranges) total_ += r.size();
  return fetch_unannounced(ranges);
}

Status RangeSource::fetch_unannounced(const std::vector<ByteRange>& ranges) {
  return fetch_ranges(fetch_, ranges);
}

}  // namespace murvek
