#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/fd_io.hpp"
#include "common/os_error.hpp"
#include "common/player_text.hpp"
#include "install/archive_source.hpp"

namespace murvek {

namespace fs = std::filesystem;

namespace {

// One GET for the whole archive, streamed into the file, one download-progress per piece;
// pieces over several connections and the mirrors are the download's own (DownloadJob).
class WholeSource final : public ArchiveSource {
 public:
  WholeSource(const AppHandle& app, ArchiveOrigin origin, fs::path temp_file)
      : app_(app), origin_(std::move(origin)), temp_file_(std::move(temp_file)) {}

  // Any range is in the file once the whole archive is.
  Status fetch(const std::vector<ByteRange>&) override {
    if (file_.get() >= 0) return ok_status();
    Status done = download();
    // Nothing of a download that a signed release does not vouch for is kept.
    if (!done.ok() && origin_.expected) ::unlink(temp_file_.c_str());
    if (!done.ok()) return done;
    file_.reset(::open(temp_file_.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (file_.get() < 0 || ::fstat(file_.get(), &st) != 0)
      return fail(FailureKind::temp_create, last_os_error_text());
    size_ = static_cast<std::uint64_t>(st.st_size);
    return ok_status();
  }
  // The server's declared length is the total.
  void announce(std::uint64_t) override {}
  // The download goes on to its end: nothing reads its bytes before.
  void on_piece(std::function<bool(std::uint64_t)> hook) override { hook_ = std::move(hook); }
  void use_mirrors() override {}
  bool drop_mirrors_of(const ByteRange&) override { return false; }

  int fd() const override { return file_.get(); }
  std::uint64_t size() const override { return size_; }
  std::uint64_t fetched() const override { return fetched_; }
  std::string validator() const override { return {}; }

 private:
  Status download() {
    DownloadJob job;
    job.url = origin_.url;
    job.connections = kDownloadConnections;
    job.mirror_urls = origin_.mirror_urls;
    job.mirror_expect = origin_.mirror_expect;
    job.http = origin_.http;
    job.expect = origin_.expected;
    job.reserve_space = true;
    job.resume = true;
    job.create_file = [&]() -> Result<Fd> {
      Fd fd(::open(temp_file_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      if (fd.get() < 0) return fail(FailureKind::temp_create, last_os_error_text());
      return fd;
    };
    job.on_progress = [&](const DownloadCounters& c) {
      fetched_ = c.downloaded;
      if (hook_) hook_(c.downloaded);
      nlohmann::ordered_json progress;
      progress["downloaded"] = c.downloaded;
      progress["total"] = c.total;
      progress["speed_mbps"] =
          c.elapsed_s > 0 ? static_cast<double>(c.downloaded) / c.elapsed_s / 1e6 : 0.0;
      app_.emit("download-progress", progress);
    };
    return download_file(job);
  }

  const AppHandle app_;
  const ArchiveOrigin origin_;
  const fs::path temp_file_;
  Fd file_;
  std::uint64_t size_ = 0;
  std::uint64_t fetched_ = 0;
  std::function<bool(std::uint64_t)> hook_;
};

}  // namespace

std::unique_ptr<ArchiveSource> whole_archive(const AppHandle& app, ArchiveOrigin origin,
                                             fs::path temp_file) {
  return std::make_unique<WholeSource>(app, std::move(origin), std::move(temp_file));
}

}  // namespace murvek
