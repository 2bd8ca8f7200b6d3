#include "common/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "common/background_hash.hpp"
#include "common/fd_io.hpp"
#include "common/http_status.hpp"
#include "common/os_error.hpp"
#include "common/player_text.hpp"
#include "common/resume_policy.hpp"

namespace murvek {

namespace {

using Clock = std::chrono::steady_clock;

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
    fetch();
    std::optional<Failure> failure = outcome();
    if (!failure) failure = check_expected();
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
    if (job_.expect && counters_.total != 0 && counters_.total != job_.expect->size) {
      stopped_ = not_expected(*job_.expect, counters_.total);
      return false;
    }
    validator_ = resume_validator(head);
    Result<Fd> created = job_.create_file();
    if (!created.ok()) {
      stopped_ = created.failure();
      return false;
    }
    file_ = std::move(created).value();
    if (!reserve()) return false;
    start_ = Clock::now();
    return true;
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

  bool on_chunk(std::string_view piece) {
    if (job_.expect && counters_.downloaded + piece.size() > job_.expect->size) {
      stopped_ = not_expected(*job_.expect, counters_.downloaded + piece.size());
      return false;
    }
    if (int err = write_all(file_.get(), piece.data(), piece.size())) {
      stopped_ = fail(FailureKind::temp_write, os_error_text(err));
      return false;
    }
    counters_.downloaded += piece.size();
    if (job_.expect) hash_.update(piece);
    counters_.elapsed_s = std::chrono::duration<double>(Clock::now() - start_).count();
    if (job_.on_progress) job_.on_progress(counters_);
    return true;
  }

  HttpResult get(const HttpOptions& options) {
    return http_get(
        job_.url, [this](const HttpHead& head) { return on_head(head); },
        [this](std::string_view piece) { return on_chunk(piece); }, options);
  }

  // The first request, then the rest asked for after each break, as often as allowed.
  void fetch() {
    result_ = get(job_.http);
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
    if (counters_.downloaded != expected.size) return not_expected(expected, counters_.downloaded);
    if (const std::string got = hash_.hex_digest(); got != expected.sha256)
      return fail(FailureKind::download_body,
                  reason_text(ReasonKind::hash_mismatch, {expected.what, got, expected.sha256}));
    return std::nullopt;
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
  std::string last_break_;
  HttpResult result_;
  BackgroundSha256 hash_;
};

}  // namespace

Status download_file(const DownloadJob& job) { return Transfer(job).run(); }

}  // namespace murvek
