// Times one unpacking and reports wall seconds and peak resident memory (KiB):
//   murvek_bench_unpack ours <archive> <folder>   extract_archive of <archive> into <folder>
//   murvek_bench_unpack exec <program> [args...]  any other unpacker, as a child process
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "unzip/extract.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ours <archive> <folder> | exec <program> [args...]\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  auto start = std::chrono::steady_clock::now();
  long maxrss_kib = 0;
  if (mode == "ours" && argc == 4) {
    fs::path folder = argv[3];
    fs::create_directories(folder);
    start = std::chrono::steady_clock::now();
    murvek::Status s = murvek::extract_archive(argv[2], folder);
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().c_str());
      return 1;
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    maxrss_kib = ru.ru_maxrss;
  } else if (mode == "exec") {
    pid_t pid = fork();
    if (pid == 0) {
      execvp(argv[2], argv + 2);
      _exit(127);
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    maxrss_kib = ru.ru_maxrss;
  } else {
    return 2;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.4f %ld\n", seconds, maxrss_kib);
  return 0;
}
