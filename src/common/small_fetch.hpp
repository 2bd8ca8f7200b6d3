#pragma once

#include <cstddef>
#include <string>

#include "common/http.hpp"

namespace murvek {

// How a small GET ended, checked in one order: the answer's status, its declared length, the
// bytes as they arrive, then how the transfer ended.
enum class SmallFetchOutcome {
  Fetched,     // a 2xx answer, whole and within the limit
  NotReached,  // no answer at all; `message` is the client's reason
  BadStatus,   // an answer other than 2xx; `status` says which
  TooLarge,    // declared or sent more than the limit
  Broken,      // the body broke off; `message` is the client's reason
};

struct SmallFetch {
  SmallFetchOutcome outcome = SmallFetchOutcome::NotReached;
  long status = 0;
  std::string content_type;
  std::string body;
  std::string message;
};

// A whole file of at most `limit` bytes into memory; nothing beyond the limit is read.
SmallFetch fetch_small(const std::string& url, std::size_t limit, const HttpOptions& options);

}  // namespace murvek
