#include "common/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "common/background_hash.hpp"
#include "common/fd_io.hpp"
#include "common/http_status.hpp"
#include "common/os_error.hpp"
#include "common/piece_fetch.hpp"
#include "common/player_text.hpp"
#include "common/resume_policy.hpp"

namespace murvek {

namespace {

using Clock = std::chrono::steady_clock;

// The first answer's body is taken at least this far on its own connection, and further while
// more connections bring nothing; pieces go on from there. Smaller files take the single stream.
constexpr std::uint64_t kFirstPiece = 16 << 20;

// Reads the digits in [begin, end). Nineteen nines still fit into 64 bits and twenty might not, so
// the length limit replaces an overflow check in the loop. After false, `out` may hold a partly
// read number.
bool parse_u64(const std::string& s, std::size_t begin, std::size_t end, std::uint64_t& out) {
  if (begin >= end || end - begin > 19) return false;
  out = 0;
  for (std::size_t i = begin; i < end; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(s[i] - '0');
  }
  return true;
}

Failure not_expected(const ExpectedFile& expected, std::uint64_t size) {
  return fail(FailureKind::download_body,
              reason_text(ReasonKind::size_mismatch,
                          {expected.what, std::to_string(size), std::to_string(expected.size)}));
}

}  // namespace

// Each number must fill the whole gap between its delimiters, so a blank, a sign or "*" fails in
// parse_u64. In "bytes 100-999/1000" the dash is at 9 and the slash at 13, giving 100, 999 and
// 1000. The end is inclusive, so "bytes 100-1000/1000" is refused. The outputs count only after
// true.
bool parse_content_range(const std::string& value, std::uint64_t& start, std::uint64_t& end,
                         std::uint64_t& total) {
  if (!value.starts_with("bytes ")) return false;
  const std::size_t dash = value.find('-', 6);
  const std::size_t slash = value.find('/', 6);
  if (dash == std::string::npos || slash == std::string::npos || dash > slash) return false;
  return parse_u64(value, 6, dash, start) && parse_u64(value, dash + 1, slash, end) &&
         parse_u64(value, slash + 1, value.size(), total) && start <= end && end < total;
}

namespace {

// One download_file call, step by step: take the first answer, write the body, resume a break,
// word the outcome, check the whole file, close it.
class Transfer {
 public:
  explicit Transfer(const DownloadJob& job) : job_(job) {}

  Status run() {
    std::optional<Failure> failure;
    for (;;) {
      hash_ = std::make_unique<BackgroundSha256>();
      fetch();
      failure = outcome();
      if (!failure) failure = check_expected();
      if (!failure) failure = check_mirrored();
      // Bytes that fail a check while mirrors gave some: those mirrors are dropped and the
      // file is fetched again from the others.
      if (!failure || !mirror_bytes_ || !content_failure_ || !start_again()) break;
    }
    if (!failure && job_.finish) {
      Status finished = job_.finish(file_.get(), counters_.downloaded);
      if (!finished.ok()) failure = finished.failure();
    }
    close_file(failure);
    if (failure) return *failure;
    return ok_status();
  }

 private:
  bool on_head(const HttpHead& head) { return resuming_ ? accept_rest(head) : accept_first(head); }

  // Pieces need a whole answer of a known length that names its version and a server that
  // says it answers single ranges.
  bool worth_pieces(const HttpHead& head) const {
    return job_.connections > 1 && head.status == 200 && counters_.total > 2 * kFirstPiece &&
           head.accept_ranges == "bytes" && !resume_validator(head).empty() &&
           is_identity_encoding(head.content_encoding);
  }

  bool mirrors_usable() const {
    const ExpectedFile* vouched = job_.expect          ? &*job_.expect
                                  : job_.mirror_expect ? &*job_.mirror_expect
                                                       : nullptr;
    return vouched && vouched->size == counters_.total;
  }

  bool hashing() const { return job_.expect || (job_.mirror_expect && !job_.mirror_urls.empty()); }

  bool accept_first(const HttpHead& head) {
    if (head.status < 200 || head.status > 299) {
      stopped_ = fail(FailureKind::server_status, http_status_text(head.status));
      return false;
    }
    if (job_.refuse_encoded && !is_identity_encoding(head.content_encoding)) {
      stopped_ = fail(FailureKind::download_body,
                      reason_text(ReasonKind::body_encoded, head.content_encoding));
      return false;
    }
    counters_.total = head.content_length.value_or(0);
    pieced_ = worth_pieces(head);
    if (job_.expect && counters_.total != 0 && counters_.total != job_.expect->size) {
      stopped_ = not_expected(*job_.expect, counters_.total);
      return false;
    }
    validator_ = resume_validator(head);
    // Fetched again after a mirror lied: the same file, emptied.
    if (file_.get() < 0) {
      Result<Fd> created = job_.create_file();
      if (!created.ok()) {
        stopped_ = created.failure();
        return false;
      }
      file_ = std::move(created).value();
      if (!reserve()) return false;
    }
    start_ = Clock::now();
    if (pieced_) start_pieces(head);
    return true;
  }

  // The pieces after the first answer's first stretch get going while it is still read.
  void start_pieces(const HttpHead& head) {
    PieceFetch fetch;
    fetch.sources.push_back({job_.url, validator_});
    if (mirrors_usable())
      for (std::size_t i = 0; i < job_.mirror_urls.size(); ++i)
        if (!dropped_mirrors_.contains(i)) {
          fetch.sources.push_back({job_.mirror_urls[i], ""});
          source_mirror_.push_back(i);
        }
    fetch.begin = kFirstPiece;
    fetch.file_size = counters_.total;
    fetch.max_connections = job_.connections;
    fetch.http = job_.http;
    fetch.round_trip = head.round_trip;
    fetch.share_slow_end = true;
    // Pieces go straight into a file we may read back: no window in memory.
    const int mode = ::fcntl(file_.get(), F_GETFL);
    if (mode >= 0 && (mode & O_ACCMODE) == O_RDWR) {
      fetch.file = file_.get();
      in_place_ = true;
    }
    pieces_ = std::make_unique<LedPieceFetch>(fetch);
  }

  // Only a refusal for lack of space counts; a file system that cannot reserve goes on.
  bool reserve() {
    if (!job_.reserve_space || counters_.total == 0) return true;
    if (::fallocate(file_.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(counters_.total)) ==
        0) {
      reserved_ = true;
    } else if (errno == ENOSPC || errno == EDQUOT) {
      stopped_ = fail(FailureKind::temp_write, last_os_error_text());
      // A refused reservation may still hold what it got before the disk ran out.
      ::ftruncate(file_.get(), 0);
      return false;
    }
    return true;
  }

  // A resumed answer is taken only when it is exactly the missing rest of the same file;
  // anything else ends the download with the break that made us ask.
  bool accept_rest(const HttpHead& head) {
    rest_refused_ = range_answer_problem(head, counters_.downloaded, counters_.total,
                                         counters_.total, validator_)
                        .has_value();
    return !rest_refused_;
  }

  // The first answer's body up to where the pieces start; they carry on from there.
  bool on_first_chunk(std::string_view piece) {
    if (!pieced_) return on_chunk(piece);
    const std::uint64_t keep = pieces_->lead(piece.size());
    return on_chunk(piece.substr(0, keep)) && keep == piece.size();
  }

  // `written`: the bytes are in the file at their place already.
  bool on_chunk(std::string_view piece, bool written = false) {
    if (job_.expect && counters_.downloaded + piece.size() > job_.expect->size) {
      stopped_ = not_expected(*job_.expect, counters_.downloaded + piece.size());
      return false;
    }
    if (int err = written ? 0 : write_all(file_.get(), piece.data(), piece.size())) {
      stopped_ = fail(FailureKind::temp_write, os_error_text(err));
      return false;
    }
    counters_.downloaded += piece.size();
    if (hashing()) hash_->update(piece);
    counters_.elapsed_s = std::chrono::duration<double>(Clock::now() - start_).count();
    if (job_.on_progress) job_.on_progress(counters_);
    return true;
  }

  HttpResult get(const HttpOptions& options) {
    return http_get(
        job_.url, [this](const HttpHead& head) { return on_head(head); },
        [this](std::string_view piece) {
          return resuming_ ? on_chunk(piece) : on_first_chunk(piece);
        },
        options);
  }

  // The first request, then the rest asked for after each break, as often as allowed.
  void fetch() {
    result_ = get(job_.http);
    if (pieced_) return fetch_pieces_after_first();
    resume_after_breaks();
  }

  // The rest of the file in pieces, from the primary and the mirrors the release allows.
  void fetch_pieces_after_first() {
    // Ended by us at the first piece's end, or broken off before it: the pieces take the rest.
    const bool usable = result_.outcome == HttpOutcome::Aborted ||
                        (result_.outcome == HttpOutcome::BodyFailed && counters_.downloaded > 0);
    std::unique_ptr<LedPieceFetch> pieces = std::move(pieces_);
    if (stopped_ || !usable || !pieces) return;
    PieceOutcome got = pieces->finish(counters_.downloaded, [this](std::string_view bytes) {
      return on_chunk(bytes, in_place_);
    });
    pieces.reset();
    // Pieces beyond a break are not what arrived: the file holds the bytes in order only.
    if (in_place_ && counters_.downloaded < counters_.total)
      ::ftruncate(file_.get(), static_cast<off_t>(counters_.downloaded));
    for (std::size_t s = 1; s < got.bytes_from.size(); ++s)
      if (got.bytes_from[s] > 0) mirror_bytes_ = true;
    for (std::size_t s = 1; s < got.bytes_from.size(); ++s)
      if (mirror_bytes_ && got.bytes_from[s] > 0) suspects_.push_back(source_mirror_[s - 1]);
    for (std::size_t s = 1; s < got.dropped.size(); ++s)
      if (got.dropped[s]) dropped_mirrors_.insert(source_mirror_[s - 1]);
    result_ = HttpResult{};
    if (got.file_error && !stopped_)
      stopped_ = fail(FailureKind::temp_write, os_error_text(got.file_error));
    if (got.failure && !stopped_) stopped_ = fail(FailureKind::download_body, *got.failure);
  }

  // Every mirror that gave bytes of a file that failed its check is given up; false when none
  // is left to blame.
  bool start_again() {
    for (std::size_t m : suspects_) dropped_mirrors_.insert(m);
    if (file_.get() < 0 || ::ftruncate(file_.get(), 0) != 0 ||
        ::lseek(file_.get(), 0, SEEK_SET) != 0)
      return false;
    counters_ = {};
    stopped_.reset();
    validator_.clear();
    resuming_ = pieced_ = in_place_ = rest_refused_ = mirror_bytes_ = content_failure_ = false;
    suspects_.clear();
    source_mirror_.clear();
    last_break_.clear();
    return true;
  }

  void resume_after_breaks() {
    for (std::size_t attempt = 0; job_.resume && attempt < job_.http.resume_pauses.size();
         ++attempt) {
      if (!may_resume()) break;
      last_break_ = result_.message;
      std::this_thread::sleep_for(job_.http.resume_pauses[attempt]);
      resuming_ = true;
      HttpOptions options = job_.http;
      options.headers.push_back("Range: bytes=" + std::to_string(counters_.downloaded) + "-");
      options.headers.push_back("If-Range: " + validator_);
      result_ = get(options);
    }
  }

  bool may_resume() const {
    const bool broke = result_.outcome == HttpOutcome::BodyFailed ||
                       (resuming_ && result_.outcome == HttpOutcome::RequestFailed);
    return !stopped_ && broke && file_.get() >= 0 && counters_.total != 0 && !validator_.empty() &&
           counters_.downloaded != 0 && counters_.downloaded < counters_.total;
  }

  // Our own verdict first, then how the last request ended.
  // Not reaching the server is the request's failure on the first try; on a resumed try the
  // body had begun, so it is the body's.
  FailureKind request_kind() const {
    return resuming_ ? FailureKind::download_body : FailureKind::download_request;
  }

  std::optional<Failure> outcome() const {
    if (rest_refused_) return fail(FailureKind::download_body, last_break_);
    if (stopped_) return stopped_;
    switch (result_.outcome) {
      case HttpOutcome::RequestFailed:
        return fail(request_kind(), result_.message);
      case HttpOutcome::BodyFailed:
      case HttpOutcome::Aborted:
        return fail(FailureKind::download_body, result_.message);
      case HttpOutcome::Done:
        if (file_.get() < 0) return fail(FailureKind::download_request, result_.message);
        if (counters_.total > 0 && counters_.downloaded < counters_.total)
          return fail(FailureKind::download_body,
                      reason_text(ReasonKind::body_short,
                                  std::to_string(counters_.total - counters_.downloaded)));
        break;
    }
    return std::nullopt;
  }

  std::optional<Failure> check_expected() {
    if (!job_.expect) return std::nullopt;
    const ExpectedFile& expected = *job_.expect;
    content_failure_ = true;
    if (counters_.downloaded != expected.size) return not_expected(expected, counters_.downloaded);
    if (const std::string got = hash_->hex_digest(); got != expected.sha256)
      return fail(FailureKind::download_body,
                  reason_text(ReasonKind::hash_mismatch, {expected.what, got, expected.sha256}));
    content_failure_ = false;
    return std::nullopt;
  }

  // Without a signed release, a mirror's bytes stay only in the file the manifest describes;
  // the primary's alone are taken as they are, as before.
  std::optional<Failure> check_mirrored() {
    if (job_.expect || !mirror_bytes_ || !job_.mirror_expect) return std::nullopt;
    if (counters_.downloaded == job_.mirror_expect->size &&
        hash_->hex_digest() == job_.mirror_expect->sha256)
      return std::nullopt;
    content_failure_ = true;
    // Every mirror that gave bytes is dropped; the next round asks the primary alone.
    return fail(FailureKind::download_body,
                reason_text(ReasonKind::mirror_mismatch, job_.mirror_expect->what));
  }

  void close_file(std::optional<Failure>& failure) {
    // A failed download gives back the space reserved beyond what arrived.
    if (failure && reserved_ && counters_.downloaded < counters_.total)
      ::fallocate(file_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                  static_cast<off_t>(counters_.downloaded),
                  static_cast<off_t>(counters_.total - counters_.downloaded));
    // close() may report a write the disk never took.
    if (file_.get() >= 0 && ::close(file_.release()) != 0 && !failure)
      failure = fail(FailureKind::temp_write, last_os_error_text());
  }

  const DownloadJob& job_;
  Fd file_;
  DownloadCounters counters_;
  Clock::time_point start_;
  std::optional<Failure> stopped_;  // our own verdict; it ends the download
  std::string validator_;           // the first answer's, for If-Range and the rest
  bool resuming_ = false;
  bool reserved_ = false;
  bool rest_refused_ = false;
  bool pieced_ = false;    // the first answer is cut at the first piece; pieces follow
  bool in_place_ = false;  // the pieces write themselves into the file
  std::unique_ptr<LedPieceFetch> pieces_;  // under way beside the first answer
  bool mirror_bytes_ = false;
  bool content_failure_ = false;  // the file arrived whole but is not the one vouched for
  std::set<std::size_t> dropped_mirrors_;
  std::vector<std::size_t> source_mirror_;  // piece source 1, 2, ... as an index of mirror_urls
  std::vector<std::size_t> suspects_;       // mirrors that gave bytes of this round's file
  std::string last_break_;
  HttpResult result_;
  std::unique_ptr<BackgroundSha256> hash_;
};

}  // namespace

Status download_file(const DownloadJob& job) { return Transfer(job).run(); }

}  // namespace murvek
