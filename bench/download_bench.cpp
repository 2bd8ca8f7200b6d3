// Downloads one URL into a file through the launcher's own download step (events go nowhere),
// checked against SIZE and SHA256 when given as a signed release would, with the same file at
// each MIRROR_URL, and prints "<seconds> <bytes> <max RSS KiB>".
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/app_handle.hpp"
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
  murvek::Status r =
      murvek::whole_archive(app, {argv[1], {}, expected, mirrors, std::nullopt}, argv[2])
          ->fetch({});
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
