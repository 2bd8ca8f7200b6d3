/*
 * Runs an HTTPS server inside the calling process. The constructor prepares the certificate and
 * the listening socket, then starts one accept thread, which gives each connection a thread of its
 * own. That thread reads a request head, counts it, looks up a handler and passes the response to
 * write_response, whose answer decides whether the connection goes on. mutex_ guards routes,
 * counters and open descriptors, while stop_mutex_ and stop_cv_ serve waiting and stopping.
 * Shutdown depends on its order: flag, accept thread, sockets, connection threads.
 */
#include "https_server/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "https_server/certificates.hpp"
#include "https_server/response_writer.hpp"
#include "https_server/serve_folder.hpp"

namespace murvek::test {

namespace fs = std::filesystem;

HttpsServer::ScratchDir::ScratchDir() {
  std::string tmpl = (fs::temp_directory_path() / "murvek-test-XXXXXX").string();
  // mkdtemp writes the final name over the X's in place, so it needs the string's own writable
  // buffer.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

HttpsServer::ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code form keeps a failed cleanup from throwing out of a destructor.
  fs::remove_all(path, ec);
}

HttpsServer::HttpsServer(ServerOptions options)
    : first_byte_delay_(options.first_byte_delay), keep_alive_(options.keep_alive) {
  // A client that hangs up mid-body must not kill the process.
  ::signal(SIGPIPE, SIG_IGN);

  // scratch_ is the first member declared, so its folder exists by now and is removed only after
  // the other members are gone.
  const TlsIdentity identity =
      make_tls_identity(options.dns_names, options.ip_addresses, options.cert_dir, scratch_.path);
  ca_file_ = identity.ca_file;
  ssl_ctx_ = identity.ssl_ctx;

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  // Lets a restart bind the same fixed port while old connections still linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, options.listen_address.c_str(), &addr.sin_addr) != 1)
    throw std::runtime_error("no IPv4 address: " + options.listen_address);
  addr.sin_port = htons(options.port);
  socklen_t len = sizeof addr;
  // getsockname overwrites addr with the bound address, so with port 0 the port read back below is
  // the one the kernel picked.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Taken before close, which may change errno.
    std::string why = std::strerror(errno);
    ::close(listen_fd_);
    throw std::runtime_error("bind/listen on " + options.listen_address + ":" +
                             std::to_string(options.port) + " failed: " + why);
  }
  port_ = ntohs(addr.sin_port);
  // Started last: the loop uses the socket and members set above, and a throw after this point
  // would destroy a joinable thread and end the process.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpsServer::~HttpsServer() {
  {
    // The flag changes under the lock so that a sleeper between testing it and starting to wait
    // cannot miss the notify.
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  // Once this returns no connection can be added, and connections_ belongs to this thread alone.
  acceptor_.join();
  {
    // Wake connection threads blocked in a read or write.
    std::lock_guard lock(mutex_);
    // Only shut down, not closed: each connection thread still uses its descriptor and closes it
    // itself.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Runs with mutex_ released, because the threads being joined need it to remove their
  // descriptors.
  reap_connections(true);
  ::close(listen_fd_);
}

std::string HttpsServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string HttpsServer::url(std::string_view path) const { return origin() + std::string(path); }

void HttpsServer::route(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(handler);
}

void HttpsServer::serve(const std::string& path, Response response) {
  // Returns a copy for each request, so the stored response stays whole for the next one.
  route(path, [response = std::move(response)](const Request&) { return response; });
}

void HttpsServer::route_prefix(const std::string& prefix, Handler handler) {
  std::lock_guard lock(mutex_);
  prefix_routes_[prefix] = std::move(handler);
}

// With prefix "/r/", a request for "/r/2" is sent to "/r/1", then to "/r/0", which gets `last`. A
// rest that is no number, or one too large for int, gets 404.
void HttpsServer::redirect_chain(const std::string& prefix, Response last) {
  route_prefix(prefix, [prefix, last = std::move(last)](const Request& req) {
    const std::string rest = req.path.substr(prefix.size());
    int n = 0;
    try {
      n = std::stoi(rest);
    } catch (...) {
      return text_response(404, "Not Found");
    }
    if (n <= 0) return last;
    return redirect_response(prefix + std::to_string(n - 1));
  });
}

void HttpsServer::serve_folder(const std::string& prefix, const fs::path& root,
                               std::uint64_t rate_limit_bps) {
  route_prefix(prefix, folder_handler(prefix, root, rate_limit_bps));
}

int HttpsServer::request_count(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

int HttpsServer::request_count() const {
  std::lock_guard lock(mutex_);
  int sum = 0;
  for (const auto& [path, n] : counts_) sum += n;
  return sum;
}

std::uint64_t HttpsServer::bytes_served(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = bytes_.find(path);
  return it == bytes_.end() ? 0 : it->second;
}

std::uint64_t HttpsServer::bytes_served() const {
  std::lock_guard lock(mutex_);
  std::uint64_t sum = 0;
  for (const auto& [path, n] : bytes_) sum += n;
  return sum;
}

// Hands out a copy, so the handler runs without mutex_ and a route replaced meanwhile does not
// affect it.
std::optional<Handler> HttpsServer::find_handler(const std::string& path) const {
  std::lock_guard lock(mutex_);
  if (auto it = routes_.find(path); it != routes_.end()) return it->second;
  const Handler* best = nullptr;
  size_t best_len = 0;
  for (const auto& [prefix, handler] : prefix_routes_) {
    // With "/a/" and "/a/b/" registered, "/a/b/c" matches both and the second wins by length.
    if (path.starts_with(prefix) && (!best || prefix.size() > best_len)) {
      best = &handler;
      best_len = prefix.size();
    }
  }
  if (best) return *best;
  return std::nullopt;
}

bool HttpsServer::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock lock(stop_mutex_);
  // wait_for returns the flag's value, hence the negation: a full pause gives true, a stop before
  // or during it gives false.
  return !stop_cv_.wait_for(lock, d, [this] { return stopping_.load(); });
}

void HttpsServer::reap_connections(bool all) {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (all || it->done) {
      it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t HttpsServer::peak_connections() const {
  std::lock_guard lock(mutex_);
  return peak_connections_;
}

void HttpsServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit bounds how long a stop goes unnoticed and lets finished threads be joined
    // while no client comes.
    if (::poll(&p, 1, 50) <= 0) {
      reap_connections(false);
      continue;
    }
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mutex_);
      // Registered before the thread starts, so the destructor finds every accepted socket it may
      // have to wake.
      open_fds_.insert(fd);
      peak_connections_ = std::max(peak_connections_, open_fds_.size());
    }
    // A list keeps its elements in place, so the reference the thread holds survives other
    // insertions and erasures.
    auto& c = connections_.emplace_back();
    c.thread = std::thread([this, fd, &c] {
      handle_connection(fd);
      {
        std::lock_guard lock(mutex_);
        // Removed before close: the kernel may give the number to a new connection at once, whose
        // entry would then be erased instead.
        open_fds_.erase(fd);
      }
      ::close(fd);
      // Set as the last step, so a join in reap_connections hardly waits.
      c.done = true;
    });
    reap_connections(false);
  }
}

void HttpsServer::handle_connection(int fd) {
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(static_cast<SSL_CTX*>(ssl_ctx_.get())),
                                                SSL_free);
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) != 1) return;

  // Lives across requests: bytes read past one head stay here as the start of the next.
  std::string head;
  for (bool more = true; more && !stopping_;) {
    // The request head; a body, if any, is ignored.
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (head.size() > 64 * 1024) return;
      int n = SSL_read(ssl.get(), buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    // The 4 takes in the blank line that ends the head.
    const std::size_t end = head.find("\r\n\r\n") + 4;
    std::optional<Request> parsed = parse_request_head(head.substr(0, end));
    head.erase(0, end);
    if (!parsed) return;
    const Request& req = *parsed;
    {
      std::lock_guard lock(mutex_);
      ++counts_[req.path];
    }
    auto handler = find_handler(req.path);
    Response res = handler ? (*handler)(req) : text_response(404, "Not Found");
    // Added to the handler's own delay: 100 ms there and 50 ms here hold the answer for 150 ms.
    res.head_delay += first_byte_delay_;
    more = write_response(
        ssl.get(), req, std::move(res),
        [this](std::chrono::milliseconds d) { return sleep_for(d); },
        [&](std::uint64_t n) {
          // Locked per call, so bytes_served can be read while a long answer is still being sent.
          std::lock_guard lock(mutex_);
          bytes_[req.path] += n;
        },
        keep_alive_);
  }
}

}  // namespace murvek::test
