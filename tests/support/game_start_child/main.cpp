// A launcher that starts a game and then ends, in a process of its own; and, started without
// arguments, a game that writes the descriptors it was given.
// usage: game_start_child GAME WINDOW_MS DATA_DIR STAY_MS
//        game_start_child            (with MURVEK_TEST_FD_LIST=FILE in the environment)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "common/app_handle.hpp"
#include "common/spawn.hpp"
#include "install/launch.hpp"

int main(int argc, char** argv) {
  if (argc == 1) {
    const char* out = std::getenv("MURVEK_TEST_FD_LIST");
    if (!out) return 2;
    const std::string tmp = std::string(out) + ".tmp";
    {
      std::ofstream list(tmp);
      for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) >= 0) list << fd << '\n';
      for (int fd : murvek::inherited_descriptors()) list << fd << '\n';
    }
    return std::rename(tmp.c_str(), out) == 0 ? 0 : 3;
  }
  if (argc != 5) {
    std::cerr << "usage: game_start_child GAME WINDOW_MS DATA_DIR STAY_MS\n";
    return 2;
  }
  // What the launcher's libraries leave open without close-on-exec.
  (void)::open("/dev/urandom", O_RDONLY);
  (void)::open("/proc/meminfo", O_RDONLY);
  murvek::AppHandle app(
      "test", [](const std::string&, std::string) {}, argv[3]);
  auto pid = murvek::start_game(app, argv[1], std::chrono::milliseconds(std::atoi(argv[2])));
  if (!pid) {
    std::cerr << pid.error() << '\n';
    return 3;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[4])));
  ::_exit(0);  // as the launcher ends when its window closes
}
