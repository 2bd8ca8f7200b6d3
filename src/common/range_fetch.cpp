/*
 * Fetches separate byte ranges of one file over parallel connections and writes them in place.
 * Workers draw ranges from a shared counter; each range is requested, checked against the file's
 * validator, written at its own offset and resumed after a break. The first failure stops the
 * other workers and becomes the result.
 */
#include "common/range_fetch.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "common/download.hpp"
#include "common/fd_io.hpp"
#include "common/os_error.hpp"
#include "common/player_text.hpp"
#include "common/resume_policy.hpp"

namespace murvek {

namespace {

struct Shared {
  explicit Shared(RangeFetch& f) : fetch(f) {}
  RangeFetch& fetch;
  std::mutex mutex;
  std::atomic<bool> stopped{false};
  std::optional<std::string> failure;

  void stop(std::string why) {
    std::lock_guard lock(mutex);
    // The first reason wins; later ones are often just consequences of the stop.
    if (!failure) failure = std::move(why);
    stopped = true;
  }
};

// One range, resumed where it broke off as often as the options allow.
void fetch_one(Shared& s, ByteRange range) {
  RangeFetch& f = s.fetch;
  std::uint64_t at = range.begin;
  std::optional<std::string> refused;
  auto on_head = [&](const HttpHead& head) {
    // Held from choosing the validator to storing it, so two first answers cannot each set their
    // own.
    std::lock_guard lock(s.mutex);
    // The first answer taken names the file's version for every later one.
    const std::string validator = f.validator_known ? f.validator : resume_validator(head);
    refused = range_answer_problem(head, at, range.end, f.file_size, validator);
    if (!refused && !f.validator_known) {
      f.validator = validator;
      f.validator_known = true;
    }
    return !refused;
  };
  auto on_chunk = [&](std::string_view piece) {
    if (s.stopped) return false;
    // Checked before writing, so surplus bytes cannot overwrite what follows the range.
    if (piece.size() > range.end - at) {
      refused = reason_text(ReasonKind::range_too_long);
      return false;
    }
    if (int err = write_all_at(f.fd, piece.data(), piece.size(), at)) {
      refused = failure_text(FailureKind::temp_write, os_error_text(err));
      return false;
    }
    at += piece.size();
    // Progress is reported under the lock: calls do not overlap and the total only grows.
    std::lock_guard lock(s.mutex);
    f.fetched += piece.size();
    if (f.on_progress) f.on_progress(f.fetched);
    return true;
  };

  for (std::size_t attempt = 0;; ++attempt) {
    HttpOptions options = f.http;
    // A Range header includes its last byte: [100, 200) broken off at 150 asks for
    // "bytes=150-199".
    options.headers.push_back("Range: bytes=" + std::to_string(at) + "-" +
                              std::to_string(range.end - 1));
    HttpResult r = http_get(f.url, on_head, on_chunk, options);
    if (refused) return s.stop(*refused);
    if (s.stopped) return;
    if (r.outcome == HttpOutcome::Done && at == range.end) return;
    // Only a range that had begun is resumed, like the whole download.
    const bool broke = (r.outcome == HttpOutcome::BodyFailed || r.outcome == HttpOutcome::Done ||
                        (attempt > 0 && r.outcome == HttpOutcome::RequestFailed)) &&
                       (at > range.begin || attempt > 0);
    // Two pauses allow three requests. A first request that fails outright is not repeated.
    if (!broke || attempt >= f.http.resume_pauses.size()) {
      const std::string_view why =
          r.message.empty() ? reason_form(ReasonKind::range_short) : std::string_view(r.message);
      return s.stop(reason_text(ReasonKind::range_broke,
                                {std::to_string(range.begin), std::to_string(range.end - 1), why}));
    }
    std::this_thread::sleep_for(f.http.resume_pauses[attempt]);
  }
}

}  // namespace

std::vector<ByteRange> merge_ranges(std::vector<ByteRange> ranges) {
  // Empty ranges must go, since `end - 1` would name a byte before their start.
  std::erase_if(ranges, [](const ByteRange& r) { return r.end <= r.begin; });
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.begin < b.begin; });
  std::vector<ByteRange> merged;
  for (const ByteRange& r : ranges) {
    // Touching ranges join too: [0, 10), [10, 20) and [12, 15) become [0, 20). The maximum keeps a
    // contained range from shortening the result.
    if (!merged.empty() && r.begin <= merged.back().end)
      merged.back().end = std::max(merged.back().end, r.end);
    else
      merged.push_back(r);
  }
  return merged;
}

Status fetch_ranges(RangeFetch& fetch, const std::vector<ByteRange>& ranges) {
  Shared shared(fetch);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; !shared.stopped && (i = next++) < ranges.size();)
      fetch_one(shared, ranges[i]);
  };
  const std::size_t workers =
      std::clamp<std::size_t>(fetch.parallel, 1, std::max<std::size_t>(ranges.size(), 1));
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread is a worker as well.
  for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(work);
  work();
  // After the joins no worker is left, so `failure` is read without the lock.
  for (std::thread& t : threads) t.join();
  if (shared.failure) return fail(*shared.failure);
  return ok_status();
}

}  // namespace murvek
