/*
 * Runs tinyproxy as a child process and returns from the constructor once its port accepts
 * connections, so the object can be used at once. The constructor writes a config into the
 * temporary folder, spawns the program, then polls both the child and the port; the destructor
 * ends and reaps that child. What went through the proxy is known only from its log file, which
 * tunnels_to reads afresh on each call.
 */
#include "support/local_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/https_server.hpp"

extern char** environ;

namespace murvek::test {

namespace {

bool accepts_connections(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

LocalProxy::LocalProxy() {
  const std::string program = "/usr/bin/tinyproxy";
  if (::access(program.c_str(), X_OK) != 0)
    throw std::runtime_error("tinyproxy is not installed (tools/deps.sh test)");
  const auto log = dir_ / "proxy.log";
  // A free port can be taken by someone else before the proxy binds it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = static_cast<std::uint16_t>(closed_loopback_port());
    write_file(dir_ / "proxy.conf", "Port " + std::to_string(port_) +
                                        "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\n"
                                        "MaxClients 100\nLogLevel Connect\nLogFile \"" +
                                        log.string() + "\"\n");
    const std::string conf = (dir_ / "proxy.conf").string();
    // With -d tinyproxy stays in the foreground, so pid_ remains the process that waitpid and kill
    // act on.
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-d"),
                    const_cast<char*>("-c"), const_cast<char*>(conf.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("tinyproxy could not be started");
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      // A child that has already ended, for instance because it could not bind the port, is reaped
      // here. Setting pid_ to -1 keeps the code below from signalling a number the system may
      // reuse.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      if (accepts_connections(port_)) return;
    }
    // The destructor does not run when a constructor throws, so a child still not listening after
    // ten seconds is ended and reaped here.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  throw std::runtime_error("tinyproxy did not start listening");
}

LocalProxy::~LocalProxy() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

std::string LocalProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

int LocalProxy::tunnels_to(const std::string& host_port) const {
  const std::string log = read_file(dir_ / "proxy.log");
  const std::string needle = ": CONNECT " + host_port + " ";
  int count = 0;
  for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++count;
  return count;
}

}  // namespace murvek::test
