#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/fd_io.hpp"
#include "common/http.hpp"
#include "common/os_error.hpp"
#include "common/piece_fetch.hpp"
#include "common/player_text.hpp"
#include "common/resume_policy.hpp"
#include "install/archive_source.hpp"

namespace murvek {

namespace fs = std::filesystem;

namespace {

// Ranges fetched at once; the connections are shared out among them.
constexpr std::size_t kParallelRanges = 4;
// As the whole download: a range's start comes on one connection of its own, handed on as it
// arrives (progress, and the stream's decoder, see bytes at once) and measuring what one
// connection brings; only a range beyond twice that goes on in pieces.
constexpr std::uint64_t kFirstPiece = 16 << 20;

// Each range into a sparse file of the archive's size at its own offset: its start from the
// primary, the rest of a long one through the piece fetch, from the primary and, once allowed,
// the mirrors. Sends download-progress against the bytes announced so far.
class RangeSource final : public ArchiveSource {
 public:
  RangeSource(const AppHandle& app, ArchiveOrigin origin, fs::path temp_file, std::uint64_t size)
      : app_(app),
        origin_(std::move(origin)),
        temp_file_(std::move(temp_file)),
        size_(size),
        start_(std::chrono::steady_clock::now()) {
    sources_.push_back({origin_.url, ""});
    for (const std::string& url : origin_.mirror_urls) sources_.push_back({url, ""});
    dropped_.assign(sources_.size(), false);
  }

  // The pieces are no use to anyone once the install has ended, one way or the other.
  ~RangeSource() override {
    if (file_.get() >= 0) ::unlink(temp_file_.c_str());
  }

  Status fetch(const std::vector<ByteRange>& ranges) override {
    if (file_.get() < 0) {
      if (Status opened = open(); !opened) return opened;
    }
    std::size_t first = 0;
    // The first answer names the archive's version for every later one.
    if (!ranges.empty() && primary_validator().empty()) {
      if (Status got = fetch_range(ranges[0], kDownloadConnections); !got) return got;
      first = 1;
    }
    const std::size_t workers = std::clamp<std::size_t>(ranges.size() - first, 1, kParallelRanges);
    const unsigned connections =
        std::max(1u, kDownloadConnections / static_cast<unsigned>(workers));
    std::atomic<std::size_t> next{first};
    std::mutex mutex;
    std::optional<std::string> failure;
    auto work = [&] {
      for (std::size_t i; (i = next++) < ranges.size();) {
        Status got = fetch_range(ranges[i], connections);
        if (got) continue;
        std::lock_guard lock(mutex);
        if (!failure) failure = got.error();
        next = ranges.size();
      }
    };
    std::vector<std::thread> threads;
    for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(work);
    work();
    for (std::thread& t : threads) t.join();
    if (failure) return fail(*failure);
    return ok_status();
  }

  void announce(std::uint64_t bytes) override { total_ += bytes; }
  void on_piece(std::function<bool(std::uint64_t)> hook) override { hook_ = std::move(hook); }
  void use_mirrors() override { mirrors_ = true; }

  bool drop_mirrors_of(const ByteRange& range) override {
    std::lock_guard lock(mutex_);
    bool any = false;
    for (const Delivery& d : deliveries_) {
      if (d.range.end <= range.begin || range.end <= d.range.begin) continue;
      for (std::size_t s = 1; s < sources_.size(); ++s)
        if (d.from[s] && !dropped_[s]) any = dropped_[s] = true;
    }
    return any;
  }

  int fd() const override { return file_.get(); }
  std::uint64_t size() const override { return size_; }
  std::uint64_t fetched() const override { return fetched_; }
  std::string validator() const override { return primary_validator(); }

 private:
  // Which sources sent bytes of a range.
  struct Delivery {
    ByteRange range;
    std::vector<bool> from;
  };

  std::string primary_validator() const {
    std::lock_guard lock(mutex_);
    return sources_[0].validator;
  }

  Status open() {
    file_.reset(::open(temp_file_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file_.get() < 0 || ::ftruncate(file_.get(), static_cast<off_t>(size_)) != 0)
      return fail(ReasonKind::temp_file, {last_os_error_text()});
    return ok_status();
  }

  // The range's first bytes from the primary, written as they come; `at` is where they reach.
  // The failure is an answer that is not these bytes; one that breaks off is left to the pieces.
  Status fetch_first(const ByteRange& range, std::uint64_t& at,
                     std::chrono::microseconds& round_trip) {
    const std::uint64_t end =
        range.size() > 2 * kFirstPiece ? range.begin + kFirstPiece : range.end;
    const std::string known = primary_validator();
    HttpOptions options = origin_.http;
    options.headers.push_back("Range: bytes=" + std::to_string(at) + "-" + std::to_string(end - 1));
    if (!known.empty()) options.headers.push_back("If-Range: " + known);
    std::string validator;
    std::optional<std::string> refused;
    auto on_head = [&](const HttpHead& head) {
      round_trip = head.round_trip;
      validator = known.empty() ? resume_validator(head) : known;
      refused = range_answer_problem(head, at, end, size_, validator);
      if (!refused && validator.empty()) refused = reason_text(ReasonKind::no_validator);
      return !refused;
    };
    bool stopped = false;
    auto on_chunk = [&](std::string_view bytes) {
      if (bytes.size() > end - at) {
        refused = reason_text(ReasonKind::range_too_long);
        return false;
      }
      if (int err = write_all_at(file_.get(), bytes.data(), bytes.size(), at)) {
        refused = failure_text(FailureKind::temp_write, os_error_text(err));
        return false;
      }
      at += bytes.size();
      fetched_ += bytes.size();
      if (arrived(at) || at == range.end) return true;
      stopped = true;
      return false;
    };
    http_get(origin_.url, on_head, on_chunk, options);
    if (refused) return fail(*refused);
    if (stopped) return fail("nothing more wanted");
    if (known.empty() && !validator.empty()) {
      std::lock_guard lock(mutex_);
      if (sources_[0].validator.empty()) sources_[0].validator = validator;
    }
    return ok_status();
  }

  Status fetch_range(const ByteRange& range, unsigned connections) {
    std::uint64_t at = range.begin;
    const auto started = std::chrono::steady_clock::now();
    std::chrono::microseconds round_trip{0};
    if (Status first = fetch_first(range, at, round_trip); !first) return first;
    if (at == range.end) return ok_status();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    PieceFetch pieces;
    std::vector<std::size_t> index;  // piece source -> ours
    {
      std::lock_guard lock(mutex_);
      for (std::size_t s = 0; s < sources_.size(); ++s) {
        if (dropped_[s] || (s > 0 && !mirrors_)) continue;
        pieces.sources.push_back(sources_[s]);
        index.push_back(s);
      }
    }
    pieces.begin = at;
    pieces.end = range.end;
    pieces.file_size = size_;
    pieces.max_connections = connections;
    pieces.single_rate = elapsed > 0 ? static_cast<double>(at - range.begin) / elapsed : 0;
    // Far from the server the steps are timed by its round trip from the start.
    pieces.round_trip = round_trip;
    pieces.http = origin_.http;
    std::optional<std::string> broke;
    PieceOutcome got = fetch_pieces(pieces, [&](std::string_view bytes) {
      if (int err = write_all_at(file_.get(), bytes.data(), bytes.size(), at)) {
        broke = failure_text(FailureKind::temp_write, os_error_text(err));
        return false;
      }
      at += bytes.size();
      fetched_ += bytes.size();
      // A reader that is done once the last byte is in has stopped nothing.
      if (arrived(at) || at == range.end) return true;
      broke = "nothing more wanted";
      return false;
    });
    if (!broke && got.failure) broke = got.failure;
    if (!broke) broke = learn(got, index);
    Delivery delivery{range, std::vector<bool>(sources_.size(), false)};
    for (std::size_t k = 0; k < index.size() && k < got.bytes_from.size(); ++k)
      delivery.from[index[k]] = got.bytes_from[k] > 0;
    {
      std::lock_guard lock(mutex_);
      deliveries_.push_back(std::move(delivery));
      for (std::size_t k = 0; k < index.size() && k < got.dropped.size(); ++k)
        if (got.dropped[k] && index[k] > 0) dropped_[index[k]] = true;
    }
    if (broke) return fail(*broke);
    return ok_status();
  }

  // Every later request of a source must meet the validator of its first answer; a mirror
  // whose answers disagree among themselves is dropped, the primary's ends the fetch.
  std::optional<std::string> learn(const PieceOutcome& got, const std::vector<std::size_t>& index) {
    std::lock_guard lock(mutex_);
    for (std::size_t k = 0; k < index.size() && k < got.validators.size(); ++k) {
      std::string& known = sources_[index[k]].validator;
      const std::string& seen = got.validators[k];
      if (seen.empty() || seen == known) continue;
      if (known.empty()) {
        known = seen;
      } else if (index[k] > 0) {
        dropped_[index[k]] = true;
      } else {
        return reason_text(ReasonKind::file_changed, seen);
      }
    }
    return std::nullopt;
  }

  bool arrived(std::uint64_t reached) {
    std::lock_guard lock(progress_mutex_);
    const bool go_on = !hook_ || hook_(reached);
    if (total_ == 0) return go_on;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    nlohmann::ordered_json progress;
    progress["downloaded"] = fetched_.load();
    progress["total"] = total_.load();
    progress["speed_mbps"] =
        elapsed > 0 ? static_cast<double>(fetched_.load()) / elapsed / 1e6 : 0.0;
    app_.emit("download-progress", progress);
    return go_on;
  }

  const AppHandle app_;
  const ArchiveOrigin origin_;
  const fs::path temp_file_;
  const std::uint64_t size_;
  const std::chrono::steady_clock::time_point start_;
  Fd file_;
  mutable std::mutex mutex_;          // sources, drops and deliveries
  std::vector<PieceSource> sources_;  // the primary first; each with its validator once known
  std::vector<bool> dropped_;
  std::vector<Delivery> deliveries_;
  bool mirrors_ = false;
  std::mutex progress_mutex_;  // one piece's hook and progress at a time
  std::function<bool(std::uint64_t)> hook_;
  std::atomic<std::uint64_t> fetched_{0};
  std::atomic<std::uint64_t> total_{0};
};

}  // namespace

std::unique_ptr<ArchiveSource> archive_ranges(const AppHandle& app, ArchiveOrigin origin,
                                              fs::path temp_file, std::uint64_t size) {
  return std::make_unique<RangeSource>(app, std::move(origin), std::move(temp_file), size);
}

}  // namespace murvek
