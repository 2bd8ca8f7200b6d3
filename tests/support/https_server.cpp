/*
 * Gives host tests a port where connections are refused and an environment in which the test
 * server's CA is the one to be trusted.
 */
#include "support/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace murvek::test {

int closed_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port lets the kernel choose a free one at bind; getsockname then reads back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

void trust_test_ca(ScopedEnv& env, const HttpsServer& server) {
  env.set("SSL_CERT_FILE", server.ca_file().string());
  env.unset("SSL_CERT_DIR");
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                           "NO_PROXY", "http_proxy", "HTTP_PROXY"})
    env.unset(name);
}

}  // namespace murvek::test
