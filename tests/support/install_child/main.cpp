// Runs download_and_install in a process of its own and, when asked, ends itself with SIGKILL
// at one step of the unpacking: a machine that went down right there. Prints the result or the
// message and exits 0 or 3.
// usage: install_child BASE_URL FOLDER DATA_DIR [STEP COUNT]
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "common/app_handle.hpp"
#include "install/download_install.hpp"
#include "install/test_hooks.hpp"

namespace {

murvek::StagingStep g_step;
std::size_t g_count = 0;

murvek::StagingStep step_named(const char* name) {
  using S = murvek::StagingStep;
  if (std::strcmp(name, "entry_staged") == 0) return S::entry_staged;
  if (std::strcmp(name, "entry_checkpoint") == 0) return S::entry_checkpoint;
  if (std::strcmp(name, "before_marker") == 0) return S::before_marker;
  if (std::strcmp(name, "file_moved") == 0) return S::file_moved;
  if (std::strcmp(name, "moves_done") == 0) return S::moves_done;
  if (std::strcmp(name, "recorded") == 0) return S::recorded;
  if (std::strcmp(name, "marker_cleared") == 0) return S::marker_cleared;
  std::cerr << "unknown step " << name << '\n';
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) {
    std::cerr << "usage: install_child BASE_URL FOLDER DATA_DIR [STEP COUNT]\n";
    return 2;
  }
  if (argc == 6) {
    g_step = step_named(argv[4]);
    g_count = std::strtoul(argv[5], nullptr, 10);
    murvek::observe_installs([](murvek::StagingStep step, std::size_t count) {
      if (step == g_step && count >= g_count) ::kill(::getpid(), SIGKILL);
    });
  }
  murvek::AppHandle app(
      "install-child", [](const std::string&, std::string) {}, std::filesystem::path(argv[3]));
  auto r = murvek::download_and_install(app, argv[1], argv[2]);
  std::cout << (r.ok() ? r.value() : r.error()) << std::endl;
  return r.ok() ? 0 : 3;
}
