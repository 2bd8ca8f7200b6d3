// Runs update_launcher in a process of its own, since success ends the process. Each event goes
// to standard output as "<event> <payload>"; a failure goes to standard error and exits with 3.
// With an install folder, a download_and_install into it is started first, and update_launcher
// is called once its first progress event is out.
#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/app_handle.hpp"
#include "install/download_install.hpp"
#include "update/self_update.hpp"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::cerr << "usage: self_update_child BASE_URL [INSTALL_FOLDER]\n";
    return 2;
  }
  std::mutex out;
  std::atomic<bool> progress{false};
  murvek::AppHandle app("self-update-child", [&](const std::string& event, std::string payload) {
    std::lock_guard lock(out);
    std::cout << event << ' ' << payload << std::endl;
    if (event == "download-progress") progress = true;
  });
  if (argc == 3) {
    std::thread([&] {
      auto r = murvek::download_and_install(app, argv[1], argv[2]);
      std::lock_guard lock(out);
      std::cout << "install-result " << (r.ok() ? r.value() : r.error()) << std::endl;
    }).detach();
    while (!progress) std::this_thread::yield();
  }
  auto r = murvek::update_launcher(app, argv[1]);
  std::cerr << (r.ok() ? std::string("update_launcher returned") : r.error()) << '\n';
  return 3;
}
