#include "install/archive_source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/fd_io.hpp"
#include "common/os_error.hpp"
#include "common/player_text.hpp"

namespace murvek {

namespace fs = std::filesystem;

Status download_archive(const AppHandle& app, const std::string& url, const fs::path& temp_file,
                        const HttpOptions& options, const std::optional<ExpectedFile>& expected,
                        const std::vector<std::string>& mirror_urls,
                        const std::optional<ExpectedFile>& mirror_expect) {
  DownloadJob job;
  job.url = url;
  job.connections = kDownloadConnections;
  job.mirror_urls = mirror_urls;
  job.mirror_expect = mirror_expect;
  job.http = options;
  job.expect = expected;
  job.reserve_space = true;
  job.resume = true;
  job.create_file = [&]() -> Result<Fd> {
    Fd fd(::open(temp_file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return fail(FailureKind::temp_create, last_os_error_text());
    return fd;
  };
  job.on_progress = [&](const DownloadCounters& c) {
    nlohmann::ordered_json progress;
    progress["downloaded"] = c.downloaded;
    progress["total"] = c.total;
    progress["speed_mbps"] =
        c.elapsed_s > 0 ? static_cast<double>(c.downloaded) / c.elapsed_s / 1e6 : 0.0;
    app.emit("download-progress", progress);
  };
  Status done = download_file(job);
  // Nothing of a download that a signed release does not vouch for is kept.
  if (!done.ok() && expected) ::unlink(temp_file.c_str());
  return done;
}

}  // namespace murvek
