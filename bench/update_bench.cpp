// One game update through the launcher's own command into FOLDER from BASE_URL (events go
// nowhere, settings into DATA_DIR), and prints "<seconds> <max RSS KiB>".
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "common/app_handle.hpp"
#include "install/download_install.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s BASE_URL FOLDER DATA_DIR\n", argv[0]);
    return 2;
  }
  murvek::AppHandle app(
      "bench", [](const std::string&, std::string) {}, argv[3]);
  const auto start = std::chrono::steady_clock::now();
  murvek::Result<std::string> r = murvek::download_and_install(app, argv[1], argv[2]);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.6f %ld\n", seconds, usage.ru_maxrss);
  return 0;
}
