// One fresh install through the launcher's own command into FOLDER from BASE_URL (settings into
// DATA_DIR); with "whole", the archive is downloaded whole before it is unpacked, as where it
// cannot be streamed. Prints "<seconds> <seconds after the archive's last byte> <max RSS KiB>".
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "common/app_handle.hpp"
#include "install/download_install.hpp"
#include "install/test_hooks.hpp"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s BASE_URL FOLDER DATA_DIR [whole]\n", argv[0]);
    return 2;
  }
  if (argc == 5 && std::strcmp(argv[4], "whole") == 0) murvek::disable_streaming(true);
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  Clock::time_point last_byte{};
  murvek::AppHandle app(
      "bench",
      [&](const std::string& name, std::string) {
        if (name != "download-progress") return;
        std::lock_guard lock(mutex);
        last_byte = Clock::now();
      },
      argv[3]);
  const auto start = Clock::now();
  murvek::Result<std::string> r = murvek::download_and_install(app, argv[1], argv[2]);
  const auto end = Clock::now();
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::lock_guard lock(mutex);
  std::printf("%.6f %.6f %ld\n", std::chrono::duration<double>(end - start).count(),
              std::chrono::duration<double>(end - last_byte).count(), usage.ru_maxrss);
  return 0;
}
