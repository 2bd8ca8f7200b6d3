#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "support/temp_dir.hpp"

namespace murvek::test {

// Debian's tinyproxy on 127.0.0.1, started for one test and stopped with it: a real HTTP proxy
// that tunnels HTTPS with CONNECT. Throws std::runtime_error when it cannot be started.
class LocalProxy {
 public:
  LocalProxy();
  ~LocalProxy();
  LocalProxy(const LocalProxy&) = delete;
  LocalProxy& operator=(const LocalProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"

  // CONNECT requests the proxy has logged so far for `host_port` ("127.0.0.1:443").
  int tunnels_to(const std::string& host_port) const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace murvek::test
