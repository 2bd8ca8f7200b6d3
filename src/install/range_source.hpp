#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/app_handle.hpp"
#include "common/fd_io.hpp"
#include "common/http.hpp"
#include "common/range_fetch.hpp"
#include "common/result.hpp"

namespace murvek {

// Pieces of the archive as a source: each range is fetched into a sparse temporary file of the
// archive's size at its own offset, so the zip reader sees the archive's layout. Sends
// download-progress against the bytes announced so far.
class RangeSource {
 public:
  RangeSource(const AppHandle& app, const std::string& url, std::filesystem::path temp_file,
              std::uint64_t size, const HttpOptions& options);
  ~RangeSource();
  RangeSource(const RangeSource&) = delete;
  RangeSource& operator=(const RangeSource&) = delete;

  // Creates the temporary file; the failure says why, for the log.
  Status open();
  // Fetches `ranges` after adding their bytes to the progress total.
  Status fetch(const std::vector<ByteRange>& ranges);
  // Fetches without announcing: the progress total starts once the plan is known.
  Status fetch_unannounced(const std::vector<ByteRange>& ranges);
  void announce(std::uint64_t bytes) { total_ += bytes; }
  // The archive's end, fetched unannounced: end records and the directory. Answers where the
  // directory begins; from there, or from the tail's start when that is earlier, to the end the
  // file holds the archive's bytes (`held_from`).
  Result<std::uint64_t> fetch_directory();
  std::uint64_t held_from() const { return held_from_; }
  // One request at a time, each range front to back: for a reader that follows the bytes.
  void fetch_in_order() { fetch_.parallel = 1; }
  // Called after each piece is written, with `fetched()`, before the progress is sent.
  void on_piece(std::function<void(std::uint64_t fetched)> hook) { on_piece_ = std::move(hook); }

  int fd() const { return file_.get(); }
  std::uint64_t size() const { return fetch_.file_size; }
  std::uint64_t fetched() const { return fetch_.fetched; }
  // What names this version of the archive, from the first answer (resume_policy.hpp).
  const std::string& validator() const { return fetch_.validator; }

 private:
  std::filesystem::path temp_file_;
  Fd file_;
  RangeFetch fetch_;
  std::atomic<std::uint64_t> total_{0};
  std::chrono::steady_clock::time_point start_;
  std::uint64_t held_from_ = 0;
  std::function<void(std::uint64_t)> on_piece_;
};

}  // namespace murvek
