#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/app_handle.hpp"
#include "common/byte_range.hpp"
#include "common/download.hpp"
#include "common/http.hpp"
#include "common/result.hpp"

namespace murvek {

// Where the archive's bytes come from, and what vouches for them.
struct ArchiveOrigin {
  std::string url;
  HttpOptions http;
  // A signed release's size and SHA-256 of the archive.
  std::optional<ExpectedFile> expected;
  // The same archive on other servers, trusted with nothing (see DownloadJob).
  std::vector<std::string> mirror_urls;
  std::optional<ExpectedFile> mirror_expect;
};

// The archive's bytes at their own offsets in one file, made available by range: so the
// directory, single entries and the stream all read one layout, however the bytes came.
class ArchiveSource {
 public:
  virtual ~ArchiveSource() = default;

  // Makes the bytes of `ranges` (sorted, apart) available in `fd()`, each range front to back.
  virtual Status fetch(const std::vector<ByteRange>& ranges) = 0;
  // Bytes fetched from now on count against a progress total this much larger.
  virtual void announce(std::uint64_t bytes) = 0;
  // After each piece is in the file, with where its range now reaches; calls never overlap.
  // False: nothing more is wanted, and the fetch under way ends (where the source can end it).
  virtual void on_piece(std::function<bool(std::uint64_t reached)> hook) = 0;
  // Bytes from the mirrors are taken from now on: every one of them meets a check that
  // vouches for the archive (its entries' CRC-32 and the manifest's SHA-256).
  virtual void use_mirrors() = 0;
  // After a check failed on the bytes of `range`: every mirror that sent some of them is
  // dropped. False when none did, so fetching them again would bring the same bytes.
  virtual bool drop_mirrors_of(const ByteRange& range) = 0;

  virtual int fd() const = 0;
  // The archive's size; 0 until known.
  virtual std::uint64_t size() const = 0;
  // Body bytes written so far.
  virtual std::uint64_t fetched() const = 0;
  // What names this version of the archive, from the primary's first answer
  // (resume_policy.hpp); empty when unknown.
  virtual std::string validator() const = 0;
};

// The whole archive in one download into `temp_file`, which is created only for a 2xx answer
// and holds any range once fetched. Its failures are the player's texts; a failed download of
// a signed release leaves no file behind.
std::unique_ptr<ArchiveSource> whole_archive(const AppHandle& app, ArchiveOrigin origin,
                                             std::filesystem::path temp_file);

// The archive's ranges in pieces into a sparse file `temp_file` of its `size`, gone with the
// source. Failures say why, for the log: the caller falls back to the whole archive.
std::unique_ptr<ArchiveSource> archive_ranges(const AppHandle& app, ArchiveOrigin origin,
                                              std::filesystem::path temp_file, std::uint64_t size);

// Where the directory lies in the source's file, once its end is fetched (unannounced).
struct DirectoryAt {
  std::uint64_t start = 0;
  // From here (the directory's start, or the tail's when earlier) to the end the file holds
  // the archive's bytes.
  std::uint64_t held_from = 0;
};

// Of a source whose size is known.
Result<DirectoryAt> fetch_directory(ArchiveSource& source);

}  // namespace murvek
