// The local download server for the demo and the end-to-end tests: HTTPS on 127.0.0.1, serving
// one folder as /downloads/ with a CA that is made once and kept, so a client's trust lasts.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/release_layout.hpp"
#include "https_server/server.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t kDefaultPort = 47443;
// Used for the startup check in main; serve_folder gets the whole root, not this list.
constexpr std::string_view kServedFiles[] = {murvek::kGameVersionFile, murvek::kLauncherVersionFile,
                                             murvek::kGameArchiveFile, murvek::kLauncherFile};

// --help prints this to stdout and exits with 0; bad arguments or a missing --root print it to
// stderr and exit with 2.
void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: murvek_download_server --root DIR [--port N] [--rate-limit BYTES_PER_S]\n"
               "                              [--cert-dir DIR] [--stats] [--first-byte-delay MS]\n"
               "                              [--listen IPV4] [--keep-alive]\n"
               "Serves DIR as https://127.0.0.1:N/downloads/ (default port %u), or on the\n"
               "--listen address (in a network namespace of one's own). --keep-alive keeps\n"
               "connections open after whole answers, as a production server does.\n"
               "--first-byte-delay holds every answer's first byte MS milliseconds, as a\n"
               "server far from the player would.\n"
               "The CA and certificate are kept in --cert-dir, by default\n"
               "$XDG_CACHE_HOME/murvek-download-server or ~/.cache/murvek-download-server.\n"
               "With --stats, /stats answers the requests and body bytes served so far and\n"
               "the most connections open at once.\n",
               kDefaultPort);
}

fs::path default_cert_dir() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  // A relative XDG_CACHE_HOME is ignored, as the XDG rules ask, and HOME is used. The exception
  // below reaches the handler in main, because the call sits inside its try block.
  if (cache && cache[0] == '/') return fs::path(cache) / "murvek-download-server";
  const char* home = std::getenv("HOME");
  if (!home || !*home) throw std::runtime_error("neither XDG_CACHE_HOME nor HOME is set");
  return fs::path(home) / ".cache" / "murvek-download-server";
}

// Accepts a decimal number up to and including `max`: for a port 65535 passes and 65536 does not.
// On failure `out` keeps its value. A null text is refused, which covers a numeric option given
// last without its value.
bool parse_number(const char* text, std::uint64_t max, std::uint64_t& out) {
  if (!text || !*text) return false;
  // strtoull returns its largest value on overflow, which is also a valid result; errno tells the
  // two apart and must be cleared first.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  // Text after the digits, as in "80x", is refused. The sign is checked because strtoull accepts
  // "-1" and wraps it to the largest value.
  if (errno || *end || text[0] == '-' || v > max) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root, cert_dir;
  std::uint64_t port = kDefaultPort, rate = 0, delay_ms = 0;
  bool stats = false;
  std::string listen;
  bool keep_alive = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Null at the last argument. --root, --listen and --cert-dir then fall through to the final
    // else and are reported as bad.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = true;
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    } else if (arg == "--root" && value) {
      root = value;
    } else if (arg == "--stats") {
      stats = true;
      // Skips the ++i at the end of the loop, which steps over an option's value; this option has
      // none.
      continue;
    } else if (arg == "--keep-alive") {
      keep_alive = true;
      continue;
    } else if (arg == "--listen" && value) {
      listen = value;
    } else if (arg == "--cert-dir" && value) {
      cert_dir = value;
    } else if (arg == "--port") {
      ok = parse_number(value, 65535, port);
    } else if (arg == "--rate-limit") {
      ok = parse_number(value, UINT64_MAX, rate);
    } else if (arg == "--first-byte-delay") {
      ok = parse_number(value, 3'600'000, delay_ms);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "murvek_download_server: bad argument %s%s%s\n", arg.c_str(),
                   value ? " " : "", value ? value : "");
      usage(stderr);
      return 2;
    }
    ++i;
  }
  if (root.empty()) {
    usage(stderr);
    return 2;
  }

  // Block the stop signals before any thread starts, then wait for one of them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  // Threads inherit this mask. Without it a stop signal would take its default action and end the
  // process instead of being returned by sigwait.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    root = fs::absolute(root);
    if (!fs::is_directory(root)) throw std::runtime_error(root.string() + " is not a folder");
    murvek::test::ServerOptions options;
    options.port = static_cast<std::uint16_t>(port);
    // default_cert_dir is called only without --cert-dir, so naming a folder also works when HOME
    // is unset.
    options.cert_dir = cert_dir.empty() ? default_cert_dir() : fs::absolute(cert_dir);
    options.first_byte_delay = std::chrono::milliseconds(delay_ms);
    options.keep_alive = keep_alive;
    if (!listen.empty()) {
      options.listen_address = listen;
      // TLS clients compare the address in the URL with the certificate's names, so the chosen
      // address is added to this list as well as being listened on.
      options.ip_addresses.push_back(listen);
    }
    murvek::test::HttpsServer server(options);
    server.serve_folder("/downloads/", root, rate);
    if (stats) {
      // The handler refers to `server` itself, so the counters are read when a request comes in,
      // not when the route is set up.
      server.route("/stats", [&server](const murvek::test::Request&) {
        return murvek::test::text_response(
            200, "requests " + std::to_string(server.request_count()) + "\nbytes " +
                     std::to_string(server.bytes_served()) + "\npeak_connections " +
                     std::to_string(server.peak_connections()) + "\n");
      });
    }

    // A missing file is only noted, and the server starts anyway. The check is made once, at
    // startup.
    for (std::string_view name : kServedFiles)
      if (!fs::is_regular_file(root / name))
        std::printf("note: %.*s is missing in %s (clients get 404 Not Found)\n",
                    static_cast<int>(name.size()), name.data(), root.c_str());
    std::printf("serving %s\n", root.c_str());
    if (listen.empty())
      std::printf(
          "listening on https://127.0.0.1:%u/downloads and https://localhost:%u/downloads\n",
          server.port(), server.port());
    else
      std::printf("listening on https://%s:%u/downloads\n", listen.c_str(), server.port());
    if (rate) std::printf("rate limit: %llu bytes/s\n", static_cast<unsigned long long>(rate));
    if (delay_ms)
      std::printf("first byte of every answer held %llu ms\n",
                  static_cast<unsigned long long>(delay_ms));
    std::printf("clients must trust the CA in %s (e.g. SSL_CERT_FILE=%s)\n",
                server.ca_file().c_str(), server.ca_file().c_str());
    // stdout is block-buffered when it is a pipe or file; without the flush a script waiting for
    // the address would see nothing yet.
    std::fflush(stdout);

    int sig = 0;
    // A signal that arrived after the mask was set is still pending and is returned at once, so a
    // stop during startup is not lost.
    sigwait(&stop, &sig);
    std::printf("stopping (%s)\n", strsignal(sig));
    std::fflush(stdout);
  } catch (const std::exception& e) {
    // Failures of the setup end with status 1, distinct from 2 for bad arguments.
    std::fprintf(stderr, "murvek_download_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
