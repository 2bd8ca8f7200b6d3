// Runs update_launcher in a process of its own, since success ends the process. Each status
// event goes to standard output as "<event> <payload>"; a failure goes to standard error and
// exits with 3.
#include <cstdio>
#include <iostream>

#include "common/app_handle.hpp"
#include "update/self_update.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: self_update_child BASE_URL\n";
    return 2;
  }
  murvek::AppHandle app("self-update-child", [](const std::string& event, std::string payload) {
    std::cout << event << ' ' << payload << '\n';
  });
  auto r = murvek::update_launcher(app, argv[1]);
  std::cerr << (r.ok() ? std::string("update_launcher returned") : r.error()) << '\n';
  return 3;
}
