// Downloads one URL into a file through the launcher's own download step (events go nowhere),
// checked against SIZE and SHA256 when given as a signed release would, with the same file at
// each MIRROR_URL, and prints "<seconds> <bytes> <max RSS KiB>". With ONE_CONNECTION=1 in the
// environment the same download as a single stream, for the figure pieces are measured against.
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/app_handle.hpp"
#include "common/download.hpp"
#include "common/player_text.hpp"
#include "install/archive_source.hpp"

int main(int argc, char** argv) {
  if (argc != 3 && argc < 5) {
    std::fprintf(stderr, "usage: %s URL OUTPUT_FILE [SIZE SHA256 [MIRROR_URL...]]\n", argv[0]);
    return 2;
  }
  std::optional<murvek::ExpectedFile> expected;
  const std::vector<std::string> mirrors(argv + std::min(argc, 5), argv + argc);
  if (argc >= 5) expected = murvek::ExpectedFile{std::stoull(argv[3]), argv[4], "Die Datei"};
  murvek::AppHandle app(
      "bench", [](const std::string&, std::string) {}, "/nonexistent");
  const auto start = std::chrono::steady_clock::now();
  murvek::Status r = murvek::ok_status();
  if (const char* one = std::getenv("ONE_CONNECTION"); one && std::string(one) == "1") {
    murvek::DownloadJob job;
    job.url = argv[1];
    job.expect = expected;
    job.reserve_space = true;
    job.resume = true;
    job.create_file = [&]() -> murvek::Result<murvek::Fd> {
      murvek::Fd fd(::open(argv[2], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      if (fd.get() < 0) return murvek::fail(murvek::FailureKind::temp_create, "open");
      return fd;
    };
    r = murvek::download_file(job);
  } else {
    r = murvek::whole_archive(app, {argv[1], {}, expected, mirrors, std::nullopt}, argv[2])
            ->fetch({});
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.6f %llu %ld\n", seconds,
              static_cast<unsigned long long>(std::filesystem::file_size(argv[2])),
              usage.ru_maxrss);
  return 0;
}
