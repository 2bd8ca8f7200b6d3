#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/fd_io.hpp"
#include "common/http.hpp"
#include "common/result.hpp"

namespace murvek {

// Where a download stands after a piece of the body has been written.
struct DownloadCounters {
  std::uint64_t downloaded = 0;  // body bytes written so far
  std::uint64_t total = 0;       // the first answer's declared length; 0 when none
  double elapsed_s = 0;          // since the body began
};

// What a whole downloaded file must be, from a signed release. `what` names it in messages
// ("Das Spielarchiv").
struct ExpectedFile {
  std::uint64_t size = 0;
  std::string sha256;
  std::string what;
};

// One file download: GET `url`, check the answer, stream its body whole into a file the caller
// creates, check the complete file. The failure messages are the download's own:
// "Download fehlgeschlagen: ", "Server-Fehler: ", "Temp-Datei erstellen fehlgeschlagen: ",
// "Download-Fehler: ", "Schreib-Fehler: ".
struct DownloadJob {
  std::string url;
  // Called once the answer is accepted, before any body byte: an open, writable descriptor,
  // readable too when `finish` reads the file back, or the complete failure message.
  std::function<Result<Fd>()> create_file;
  // After each piece has been written.
  std::function<void(const DownloadCounters&)> on_progress;
  // The complete file, still open: content checks and final touches before the caller commits
  // it. A failure message is passed on as it is.
  std::function<Status(int fd, std::uint64_t size)> finish;
  // A body with a content encoding is refused: we decode none.
  bool refuse_encoded = false;
  // Reserve the declared length before the first byte; a disk too small fails at once.
  bool reserve_space = false;
  // A body that breaks off is asked for the rest (Range with If-Range), once per pause in
  // `http.resume_pauses`, and appended only when the server answers exactly that rest.
  bool resume = false;
  // The body is hashed as it is written; a length beyond `expect`'s stops the download and a
  // file that differs is refused before `finish` sees it.
  std::optional<ExpectedFile> expect;
  // Above 1: a server that answers single ranges with a validator is fetched in consecutive
  // pieces over up to this many connections, more only while they bring more; a server that
  // does not gets the single stream.
  unsigned connections = 1;
  // The same file on other servers, for pieces; trusted with nothing, as every byte is checked
  // against `expect` (or `mirror_expect`). A mirror that fails is dropped for this download.
  std::vector<std::string> mirror_urls;
  // Without `expect`: mirrors are asked only while the file is this size, and their bytes are
  // kept only when the whole file is this one.
  std::optional<ExpectedFile> mirror_expect;
  HttpOptions http;
};

// Connections for the big files, the archive and the AppImage: enough to fill a far or lossy
// link, few enough that a server does not take it for abuse.
inline constexpr unsigned kDownloadConnections = 8;

// Runs the job. On failure the file (if created) holds what arrived and is closed.
Status download_file(const DownloadJob& job);

// "bytes 100-999/1000": start, end and total; false for anything else (also "*/1000").
bool parse_content_range(const std::string& value, std::uint64_t& start, std::uint64_t& end,
                         std::uint64_t& total);

}  // namespace murvek
