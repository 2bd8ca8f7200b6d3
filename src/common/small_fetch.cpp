/*
 * Reads one small body into memory through http_get and sorts how that went into a single outcome.
 * Both callbacks can stop the transfer by returning false; the flags they set are judged before
 * the client's own result.
 */
#include "common/small_fetch.hpp"

namespace murvek {

SmallFetch fetch_small(const std::string& url, std::size_t limit, const HttpOptions& options) {
  SmallFetch f;
  bool head_seen = false;
  bool too_large = false;
  HttpResult r = http_get(
      url,
      [&](const HttpHead& head) {
        head_seen = true;
        f.status = head.status;
        f.content_type = head.content_type;
        // An error page is not the file, whatever its size.
        if (head.status < 200 || head.status > 299) return false;
        too_large = head.content_length && *head.content_length > limit;
        return !too_large;
      },
      [&](std::string_view piece) {
        // With a limit of 10 and 8 bytes held, a piece of 2 still fits and a piece of 3 is refused
        // whole.
        if (f.body.size() + piece.size() > limit) {
          too_large = true;
          return false;
        }
        f.body.append(piece);
        return true;
      },
      options);
  if (head_seen && (f.status < 200 || f.status > 299)) {
    f.outcome = SmallFetchOutcome::BadStatus;
  } else if (too_large) {
    f.outcome = SmallFetchOutcome::TooLarge;
  } else if (r.outcome == HttpOutcome::RequestFailed) {
    f.outcome = SmallFetchOutcome::NotReached;
    f.message = r.message;
  } else if (r.outcome != HttpOutcome::Done) {
    f.outcome = SmallFetchOutcome::Broken;
    f.message = r.message;
  } else {
    f.outcome = SmallFetchOutcome::Fetched;
  }
  // A body cut short never reaches the caller.
  if (f.outcome != SmallFetchOutcome::Fetched) f.body.clear();
  return f;
}

}  // namespace murvek
