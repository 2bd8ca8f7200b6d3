/*
 * Fetches one URL into a file the caller creates and checks the result against an optional
 * expected size and SHA-256. http_get passes each answer's head to on_head, which uses
 * accept_first for the first request and accept_rest for a resumed one, and each body piece to
 * on_chunk, which writes, counts and hashes it. These lambdas share the locals of download_file; a
 * text in `stopped` ends the job at once. After the last request the outcome becomes one failure
 * text or none, and only a file without one goes on to the size, hash and finish checks.
 */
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

namespace murvek {

namespace {

using Clock = std::chrono::steady_clock;

// An empty string means that the answer named no encoding, which counts as a plain body.
bool is_identity(const std::string& encoding) {
  return encoding.empty() || encoding == "identity" || encoding == "Identity";
}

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

std::string not_expected(const ExpectedFile& expected, std::uint64_t size) {
  return "Download-Fehler: " + expected.what + " ist " + std::to_string(size) +
         " Bytes groß, das signierte Release nennt " + std::to_string(expected.size);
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

Status download_file(const DownloadJob& job) {
  // Stays without a descriptor until accept_first has taken an answer; the checks for file.get() <
  // 0 below rely on that.
  Fd file;
  DownloadCounters counters;
  Clock::time_point start;
  std::optional<std::string> stopped;  // our own verdict; it ends the download
  std::string validator;               // the first answer's strong ETag, else its Last-Modified
  std::string first_etag;
  // Turns false just before the first reconnect. It selects the head check, and whether a
  // RequestFailed counts as a break.
  bool first_answer = true;
  bool reserved = false;
  std::uint64_t resume_from = 0;
  // Lives across all requests, so a resumed body continues the same digest and nothing has to be
  // read back.
  BackgroundSha256 hash;

  auto accept_first = [&](const HttpHead& head) {
    if (head.status < 200 || head.status > 299) {
      stopped = "Server-Fehler: " + http_status_text(head.status);
      return false;
    }
    if (job.refuse_encoded && !is_identity(head.content_encoding)) {
      stopped = "Download-Fehler: Der Server schickt die Datei kodiert (" + head.content_encoding +
                "), so kann sie nicht verwendet werden";
      return false;
    }
    // 0 stands for a missing length as well as a declared empty body. Both skip the length check
    // and the reservation, and rule out a resume.
    counters.total = head.content_length.value_or(0);
    if (job.expect && counters.total != 0 && counters.total != job.expect->size) {
      stopped = not_expected(*job.expect, counters.total);
      return false;
    }
    first_etag = head.etag;
    // If-Range takes only a strong ETag; a weak one would always be answered with 200.
    const bool strong = !head.etag.empty() && !head.etag.starts_with("W/");
    validator = strong ? head.etag : head.last_modified;
    // The file is created only after the head has passed, so a refused answer leaves none behind.
    Result<Fd> created = job.create_file();
    if (!created.ok()) {
      stopped = created.error();
      return false;
    }
    file = std::move(created).value();
    // Only a refusal for lack of space counts; a file system that cannot reserve goes on.
    if (job.reserve_space && counters.total > 0) {
      // FALLOC_FL_KEEP_SIZE takes the blocks but leaves the file's size alone, so the size goes on
      // showing only what was written.
      if (::fallocate(file.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(counters.total)) ==
          0) {
        reserved = true;
      } else if (errno == ENOSPC || errno == EDQUOT) {
        // The text must be built before ftruncate, which may overwrite errno.
        stopped = "Schreib-Fehler: " + last_os_error_text();
        // A refused reservation may still hold what it got before the disk ran out.
        ::ftruncate(file.get(), 0);
        return false;
      }
    }
    // Starting here keeps the connection set-up and the reservation out of elapsed_s.
    start = Clock::now();
    return true;
  };

  // A resumed answer is taken only when it is exactly the missing rest of the same file;
  // anything else ends the download with the break that made us ask.
  bool refused = false;
  std::string last_break;
  auto accept_rest = [&](const HttpHead& head) {
    std::uint64_t from = 0, to = 0, total = 0;
    // With 400 of 1000 bytes written, only "bytes 400-999/1000" passes: from is 400 and to + 1
    // equals the total. A 200 would bring the file from its beginning, and on_chunk would append
    // that to the 400 bytes.
    refused = head.status != 206 || !parse_content_range(head.content_range, from, to, total) ||
              from != resume_from || to + 1 != total || total != counters.total ||
              (!first_etag.empty() && head.etag != first_etag) ||
              (job.refuse_encoded && !is_identity(head.content_encoding));
    return !refused;
  };

  auto on_head = [&](const HttpHead& head) {
    return first_answer ? accept_first(head) : accept_rest(head);
  };
  auto on_chunk = [&](std::string_view piece) {
    // Tested before the write, so the file never grows beyond the expected size.
    if (job.expect && counters.downloaded + piece.size() > job.expect->size) {
      stopped = not_expected(*job.expect, counters.downloaded + piece.size());
      return false;
    }
    if (int err = write_all(file.get(), piece.data(), piece.size())) {
      stopped = "Schreib-Fehler: " + os_error_text(err);
      return false;
    }
    // Moves on only after the whole piece is written. It is also the next resume offset, and since
    // write_all continues at the descriptor's own position, a resumed piece lands right behind the
    // last one.
    counters.downloaded += piece.size();
    if (job.expect) hash.update(piece);
    counters.elapsed_s = std::chrono::duration<double>(Clock::now() - start).count();
    if (job.on_progress) job.on_progress(counters);
    return true;
  };

  HttpOptions options = job.http;
  HttpResult r = http_get(job.url, on_head, on_chunk, options);
  for (std::size_t attempt = 0; job.resume && attempt < job.http.resume_pauses.size(); ++attempt) {
    // A first request that fails without an answer is not repeated. Once resuming has begun, a
    // failed reconnect just uses up one pause and the next is tried.
    const bool broke = r.outcome == HttpOutcome::BodyFailed ||
                       (!first_answer && r.outcome == HttpOutcome::RequestFailed);
    // A resume needs a validator to tie the answer to the same file, a known total, some bytes
    // written and some still missing. An answer refused by accept_rest comes back as Aborted, so
    // it leaves the loop here too.
    if (stopped || !broke || file.get() < 0 || counters.total == 0 || validator.empty() ||
        counters.downloaded == 0 || counters.downloaded >= counters.total)
      break;
    // Kept because a refused resume ends as Aborted, for which http_get gives no message.
    last_break = r.message;
    std::this_thread::sleep_for(job.http.resume_pauses[attempt]);
    first_answer = false;
    resume_from = counters.downloaded;
    // Starts again from the job's own headers; otherwise the Range and If-Range lines of earlier
    // attempts would pile up.
    options.headers = job.http.headers;
    options.headers.push_back("Range: bytes=" + std::to_string(resume_from) + "-");
    options.headers.push_back("If-Range: " + validator);
    r = http_get(job.url, on_head, on_chunk, options);
  }

  std::optional<std::string> failure = stopped;
  if (refused) {
    failure = "Download-Fehler: " + last_break;
  } else if (!failure) {
    switch (r.outcome) {
      case HttpOutcome::RequestFailed:
        failure = (first_answer ? "Download fehlgeschlagen: " : "Download-Fehler: ") + r.message;
        break;
      case HttpOutcome::BodyFailed:
      case HttpOutcome::Aborted:
        failure = "Download-Fehler: " + r.message;
        break;
      case HttpOutcome::Done:
        if (file.get() < 0) {
          failure = "Download fehlgeschlagen: " + r.message;
        } else if (counters.total > 0 && counters.downloaded < counters.total) {
          failure = "Download-Fehler: transfer closed with " +
                    std::to_string(counters.total - counters.downloaded) +
                    " bytes remaining to read";
        }
        break;
    }
  }
  if (!failure && job.expect) {
    // The size comes first, so a short file is reported by its length and not as a wrong hash.
    // Without a declared length, this is where a body that is too short shows up.
    if (counters.downloaded != job.expect->size)
      failure = not_expected(*job.expect, counters.downloaded);
    else if (const std::string got = hash.hex_digest(); got != job.expect->sha256)
      failure = "Download-Fehler: " + job.expect->what +
                " stimmt nicht mit dem signierten Release überein (SHA-256 " + got + " statt " +
                job.expect->sha256 + ")";
  }
  // Runs after the size and hash checks and before the close, so its failure still passes through
  // the clean-up below.
  if (!failure && job.finish) {
    Status finished = job.finish(file.get(), counters.downloaded);
    if (!finished.ok()) failure = finished.error();
  }
  // A failed download gives back the space reserved beyond what arrived.
  if (failure && reserved && counters.downloaded < counters.total)
    ::fallocate(file.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                static_cast<off_t>(counters.downloaded),
                static_cast<off_t>(counters.total - counters.downloaded));
  // close() may report a write the disk never took.
  if (file.get() >= 0 && ::close(file.release()) != 0 && !failure)
    failure = "Schreib-Fehler: " + last_os_error_text();
  if (failure) return fail(*failure);
  return ok_status();
}

}  // namespace murvek
