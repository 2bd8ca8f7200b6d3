#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "https_server/messages.hpp"

// An HTTPS server on 127.0.0.1 for tests and the local download server: its own CA and server
// certificate made at start, routes answered by handlers, and responses that can misbehave on
// purpose (wrong lengths, cut connections, stalls, trickles). One thread per connection, one
// response per connection ("Connection: close").
namespace murvek::test {

struct ServerOptions {
  // Names the server certificate is issued for (subjectAltName).
  std::vector<std::string> dns_names = {"localhost"};
  std::vector<std::string> ip_addresses = {"127.0.0.1"};
  std::uint16_t port = 0;  // 0: any free port
  // When set, the CA and the server certificate live in this folder and are reused on later
  // starts while they are valid and cover the names, so a CA that clients trust stays valid.
  std::filesystem::path cert_dir = {};
  // Every answer's first byte is held this long, as a server far away would be late with it.
  std::chrono::milliseconds first_byte_delay{0};
  // The IPv4 address to listen on; another than loopback only in a network namespace of one's own.
  std::string listen_address = "127.0.0.1";
  // Whole answers leave the connection open for further requests, as a production server does.
  bool keep_alive = false;
};

class HttpsServer {
 public:
  explicit HttpsServer(ServerOptions options = {});  // throws std::runtime_error
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const;                    // "https://127.0.0.1:<port>"
  std::string url(std::string_view path) const;  // origin() + path
  // PEM of the issuing CA, for SSL_CERT_FILE.
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // Exact path (no query); a later registration replaces an earlier one.
  void route(const std::string& path, Handler handler);
  void serve(const std::string& path, Response response);
  // Every path starting with `prefix` that has no exact route; the longest prefix wins.
  void route_prefix(const std::string& prefix, Handler handler);
  // `{prefix}N` redirects to `{prefix}N-1`, ... , `{prefix}0` answers `last`.
  void redirect_chain(const std::string& prefix, Response last);
  // `{prefix}name` serves the regular file `root/name`; names with a slash or ".." get 404.
  void serve_folder(const std::string& prefix, const std::filesystem::path& root,
                    std::uint64_t rate_limit_bps = 0);

  // Requests received for `path` (query ignored), routed or not.
  int request_count(const std::string& path) const;
  int request_count() const;  // for every path together
  // Body bytes written in answers to `path`, and to every path together.
  std::uint64_t bytes_served(const std::string& path) const;
  std::uint64_t bytes_served() const;
  // The most connections open at once since the start.
  std::size_t peak_connections() const;

 private:
  // A fresh folder for the CA's PEM while the server runs.
  struct ScratchDir {
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::filesystem::path path;
  };
  struct Connection {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void accept_loop();
  void handle_connection(int fd);
  std::optional<Handler> find_handler(const std::string& path) const;
  bool sleep_for(std::chrono::milliseconds d);  // false when the server is stopping
  void reap_connections(bool all);

  ScratchDir scratch_;
  std::filesystem::path ca_file_;
  std::shared_ptr<void> ssl_ctx_;  // SSL_CTX, freed with SSL_CTX_free
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::chrono::milliseconds first_byte_delay_{0};
  bool keep_alive_ = false;

  mutable std::mutex mutex_;
  std::map<std::string, Handler> routes_;
  std::map<std::string, Handler> prefix_routes_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::uint64_t> bytes_;
  std::set<int> open_fds_;
  std::size_t peak_connections_ = 0;

  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  std::atomic<bool> stopping_{false};
  std::list<Connection> connections_;  // touched only by the accept thread and the destructor
  std::thread acceptor_;
};

}  // namespace murvek::test
