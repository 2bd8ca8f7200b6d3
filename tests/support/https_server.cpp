#include "support/https_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace murvek::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void throw_ssl(const std::string& what) {
  char buf[256] = {};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error(what + ": " + buf);
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw_ssl("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

CertPtr new_cert(EVP_PKEY* key, const std::string& common_name, long days) {
  CertPtr cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

CertPtr make_ca(EVP_PKEY* ca_key, long days) {
  CertPtr ca = new_cert(ca_key, "Murvek Test CA", days);
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  if (!X509_sign(ca.get(), ca_key, EVP_sha256())) throw_ssl("CA signature");
  return ca;
}

CertPtr make_server_cert(EVP_PKEY* server_key, X509* ca, EVP_PKEY* ca_key,
                         const ServerOptions& options, long days) {
  std::string first_name =
      !options.dns_names.empty() ? options.dns_names.front() : options.ip_addresses.front();
  CertPtr cert = new_cert(server_key, first_name, days);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca));
  std::string san;
  for (const auto& n : options.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  for (const auto& n : options.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + n;
  add_ext(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert.get(), ca, NID_key_usage, "critical,digitalSignature");
  add_ext(cert.get(), ca, NID_ext_key_usage, "serverAuth");
  add_ext(cert.get(), ca, NID_subject_alt_name, san);
  add_ext(cert.get(), ca, NID_subject_key_identifier, "hash");
  add_ext(cert.get(), ca, NID_authority_key_identifier, "keyid:always");
  if (!X509_sign(cert.get(), ca_key, EVP_sha256())) throw_ssl("server signature");
  return cert;
}

// Kept certificates are reused only while they are valid for at least another day.
bool still_valid(X509* cert) {
  time_t tomorrow = time(nullptr) + 24 * 3600;
  return X509_cmp_time(X509_get0_notAfter(cert), &tomorrow) > 0 &&
         X509_cmp_current_time(X509_get0_notBefore(cert)) < 0;
}

bool covers_names(X509* cert, const ServerOptions& options) {
  for (const auto& n : options.dns_names)
    if (X509_check_host(cert, n.c_str(), n.size(), 0, nullptr) != 1) return false;
  for (const auto& n : options.ip_addresses)
    if (X509_check_ip_asc(cert, n.c_str(), 0) != 1) return false;
  return true;
}

CertPtr load_cert(const fs::path& path) {
  CertPtr cert(nullptr, X509_free);
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    cert.reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
  }
  return cert;
}

KeyPtr load_key(const fs::path& path) {
  KeyPtr key(nullptr, EVP_PKEY_free);
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    key.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
  }
  return key;
}

void save_pem(const fs::path& path, bool secret, const std::function<int(std::FILE*)>& write) {
  fs::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0644);
  std::FILE* f = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (!f) throw std::runtime_error("cannot write " + tmp.string() + ": " + std::strerror(errno));
  bool ok = write(f) == 1;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) throw std::runtime_error("cannot write " + tmp.string());
  fs::rename(tmp, path);
}

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

bool write_all(SSL* ssl, const char* data, size_t n) {
  while (n > 0) {
    int w = SSL_write(ssl, data, static_cast<int>(std::min<size_t>(n, 1 << 20)));
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Response text_response(int status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Response redirect_response(std::string location, int status) {
  Response r;
  r.status = status;
  r.content_type.clear();
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

HttpsServer::HttpsServer(ServerOptions options) {
  // A client that hangs up mid-body must not kill the process.
  ::signal(SIGPIPE, SIG_IGN);

  KeyPtr ca_key(nullptr, EVP_PKEY_free), server_key(nullptr, EVP_PKEY_free);
  CertPtr ca(nullptr, X509_free), cert(nullptr, X509_free);
  const bool keep = !options.cert_dir.empty();
  if (keep) {
    const fs::path& d = options.cert_dir;
    fs::create_directories(d);
    ca = load_cert(d / "ca.pem");
    ca_key = load_key(d / "ca-key.pem");
    if (!ca || !ca_key || X509_check_private_key(ca.get(), ca_key.get()) != 1 ||
        !still_valid(ca.get())) {
      ca.reset();
      ca_key.reset();
    }
    if (ca) {
      cert = load_cert(d / "server.pem");
      server_key = load_key(d / "server-key.pem");
      if (!cert || !server_key || X509_check_private_key(cert.get(), server_key.get()) != 1 ||
          X509_verify(cert.get(), ca_key.get()) != 1 || !still_valid(cert.get()) ||
          !covers_names(cert.get(), options)) {
        cert.reset();
        server_key.reset();
      }
    }
  }
  if (!ca) {
    ca_key.reset(EVP_EC_gen("P-256"));
    if (!ca_key) throw_ssl("key generation");
    // A kept CA is one that people install as trusted: it outlives many runs.
    ca = make_ca(ca_key.get(), keep ? 3650 : 30);
    if (keep) {
      save_pem(options.cert_dir / "ca-key.pem", true, [&](std::FILE* f) {
        return PEM_write_PrivateKey(f, ca_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      });
      save_pem(options.cert_dir / "ca.pem", false,
               [&](std::FILE* f) { return PEM_write_X509(f, ca.get()); });
    }
  }
  if (!cert) {
    server_key.reset(EVP_EC_gen("P-256"));
    if (!server_key) throw_ssl("key generation");
    cert = make_server_cert(server_key.get(), ca.get(), ca_key.get(), options, keep ? 365 : 30);
    if (keep) {
      save_pem(options.cert_dir / "server-key.pem", true, [&](std::FILE* f) {
        return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      });
      save_pem(options.cert_dir / "server.pem", false,
               [&](std::FILE* f) { return PEM_write_X509(f, cert.get()); });
    }
  }

  if (keep) {
    ca_file_ = options.cert_dir / "ca.pem";
  } else {
    ca_file_ = dir_.path() / "ca.pem";
    write_file(ca_file_, to_pem(ca.get()));
  }

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) throw_ssl("SSL_CTX_new");
  ssl_ctx_ = std::shared_ptr<void>(ctx, [](void* p) { SSL_CTX_free(static_cast<SSL_CTX*>(p)); });
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, server_key.get()) != 1)
    throw_ssl("server certificate");

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(options.port);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string why = std::strerror(errno);
    ::close(listen_fd_);
    throw std::runtime_error("bind/listen on 127.0.0.1:" + std::to_string(options.port) +
                             " failed: " + why);
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpsServer::~HttpsServer() {
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  acceptor_.join();
  {
    // Wake connection threads blocked in a read or write.
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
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
  route(path, [response = std::move(response)](const Request&) { return response; });
}

void HttpsServer::route_prefix(const std::string& prefix, Handler handler) {
  std::lock_guard lock(mutex_);
  prefix_routes_[prefix] = std::move(handler);
}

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
  route_prefix(prefix, [prefix, root, rate_limit_bps](const Request& req) {
    const std::string name = req.path.substr(prefix.size());
    std::error_code ec;
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == ".." ||
        !fs::is_regular_file(root / name, ec))
      return text_response(404, "Not Found");
    Response r;
    r.file = root / name;
    r.content_type = "application/octet-stream";
    if (name.ends_with(".txt")) r.content_type = "text/plain; charset=utf-8";
    r.rate_limit_bps = rate_limit_bps;
    return r;
  });
}

int HttpsServer::request_count(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

std::optional<Handler> HttpsServer::find_handler(const std::string& path) const {
  std::lock_guard lock(mutex_);
  if (auto it = routes_.find(path); it != routes_.end()) return it->second;
  const Handler* best = nullptr;
  size_t best_len = 0;
  for (const auto& [prefix, handler] : prefix_routes_) {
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

void HttpsServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) {
      reap_connections(false);
      continue;
    }
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mutex_);
      open_fds_.insert(fd);
    }
    auto& c = connections_.emplace_back();
    c.thread = std::thread([this, fd, &c] {
      handle_connection(fd);
      {
        std::lock_guard lock(mutex_);
        open_fds_.erase(fd);
      }
      ::close(fd);
      c.done = true;
    });
    reap_connections(false);
  }
}

namespace {

// Turns `res` into the 206 answer for "Range: bytes=N-" when the validator still matches.
void apply_range(const Request& req, Response& res, std::uint64_t& size, std::FILE* file) {
  auto range = req.headers.find("range");
  if (range == req.headers.end() || !range->second.starts_with("bytes=") ||
      !range->second.ends_with("-"))
    return;
  std::uint64_t from = 0;
  try {
    from = std::stoull(range->second.substr(6, range->second.size() - 7));
  } catch (...) {
    return;
  }
  if (auto if_range = req.headers.find("if-range"); if_range != req.headers.end()) {
    std::string last_modified;
    for (const auto& [name, value] : res.headers)
      if (lower(name) == "last-modified") last_modified = value;
    const std::string& v = if_range->second;
    if (!((!res.etag.empty() && v == res.etag) || (!last_modified.empty() && v == last_modified)))
      return;
  }
  if (from >= size) return;
  res.status = 206;
  res.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                std::to_string(size - 1) + "/" +
                                                std::to_string(size));
  if (file)
    std::fseek(file, static_cast<long>(from), SEEK_SET);
  else
    res.body.erase(0, from);
  size -= from;
}

}  // namespace

void HttpsServer::handle_connection(int fd) {
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(static_cast<SSL_CTX*>(ssl_ctx_.get())),
                                                SSL_free);
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) != 1) return;

  // The request head; a body, if any, is ignored.
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > 64 * 1024) return;
    int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  Request req;
  {
    size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.path = req.target.substr(0, req.target.find('?'));
    size_t pos = line_end + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == pos || end == std::string::npos) break;
      std::string h = head.substr(pos, end - pos);
      size_t colon = h.find(':');
      if (colon != std::string::npos) {
        size_t v = h.find_first_not_of(" \t", colon + 1);
        req.headers[lower(h.substr(0, colon))] = v == std::string::npos ? "" : h.substr(v);
      }
      pos = end + 2;
    }
  }
  {
    std::lock_guard lock(mutex_);
    ++counts_[req.path];
  }
  auto handler = find_handler(req.path);
  Response res = handler ? (*handler)(req) : text_response(404, "Not Found");

  // Body source: the string or the file.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(nullptr, std::fclose);
  std::uint64_t size = res.body.size();
  if (!res.file.empty()) {
    file.reset(std::fopen(res.file.c_str(), "rb"));
    std::error_code ec;
    size = file ? fs::file_size(res.file, ec) : 0;
    if (ec) size = 0;
  }

  if (res.ranges && res.status == 200) apply_range(req, res, size, file.get());
  if (!res.etag.empty()) res.headers.emplace_back("ETag", res.etag);

  if (res.head_delay.count() > 0 && !sleep_for(res.head_delay)) return;
  std::string out =
      "HTTP/1.1 " + std::to_string(res.status) + " " + reason_phrase(res.status) + "\r\n";
  if (!res.content_type.empty()) out += "Content-Type: " + res.content_type + "\r\n";
  for (const auto& [name, value] : res.headers) out += name + ": " + value + "\r\n";
  if (res.framing == Framing::Length)
    out += "Content-Length: " + std::to_string(res.declared_length.value_or(size)) + "\r\n";
  else if (res.framing == Framing::Chunked)
    out += "Transfer-Encoding: chunked\r\n";
  out += "Connection: close\r\n\r\n";
  if (!write_all(ssl.get(), out.data(), out.size())) return;

  const bool head_only = req.method == "HEAD";
  const std::uint64_t limit = head_only ? 0 : std::min(size, res.cut_after.value_or(size));
  const std::size_t pieces = std::max<std::size_t>(1, res.pieces);
  constexpr std::uint64_t kBlock = 256 * 1024;
  const std::uint64_t block =
      res.rate_limit_bps ? std::max<std::uint64_t>(1, std::min(kBlock, res.rate_limit_bps / 20))
                         : kBlock;
  std::vector<char> data;
  std::uint64_t sent = 0;
  bool stalled = false;
  const auto start = Clock::now();
  for (std::size_t piece = 0; piece < pieces && sent < limit; ++piece) {
    if (piece > 0 && res.piece_delay.count() > 0 && !sleep_for(res.piece_delay)) return;
    std::uint64_t piece_end = std::min(limit, size * (piece + 1) / pieces);
    if (piece + 1 == pieces) piece_end = limit;
    while (sent < piece_end) {
      if (res.stall_after && !stalled && sent >= *res.stall_after) {
        stalled = true;
        if (!sleep_for(res.stall_for)) return;
      }
      std::uint64_t n = std::min(piece_end - sent, block);
      if (res.stall_after && !stalled && sent < *res.stall_after)
        n = std::min(n, *res.stall_after - sent);
      if (file) {
        data.resize(n);
        if (std::fread(data.data(), 1, n, file.get()) != n) return;
      } else {
        data.assign(res.body.data() + sent, res.body.data() + sent + n);
      }
      if (res.framing == Framing::Chunked) {
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%llx\r\n", static_cast<unsigned long long>(n));
        data.insert(data.begin(), size_line, size_line + std::strlen(size_line));
        data.push_back('\r');
        data.push_back('\n');
      }
      if (!write_all(ssl.get(), data.data(), data.size())) return;
      sent += n;
      if (res.rate_limit_bps) {
        auto due = start + std::chrono::microseconds(sent * 1'000'000 / res.rate_limit_bps);
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
        if (wait.count() > 0 && !sleep_for(wait)) return;
      }
    }
  }
  if (res.stall_after && !stalled && sent >= *res.stall_after && !sleep_for(res.stall_for)) return;
  // A cut connection ends without the TLS close, as a dropped line would.
  if (res.cut_after && *res.cut_after < size) return;
  if (res.framing == Framing::Chunked && !head_only && !write_all(ssl.get(), "0\r\n\r\n", 5))
    return;
  SSL_shutdown(ssl.get());
}

}  // namespace murvek::test

namespace murvek::test {

int closed_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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
