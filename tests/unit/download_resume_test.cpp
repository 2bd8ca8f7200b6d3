// A body that breaks off is asked for the rest, and a disk too small fails before the download.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/fd_io.hpp"
#include "install/archive_source.hpp"
#include "install/download_install.hpp"
#include "install/settings.hpp"
#include "support/https_server.hpp"
#include "support/quick_http.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"

namespace murvek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Response;

// The download URLs under base() end up at this path, and serve() records requests here only, so
// the request counts in the tests leave out whatever else the installer asks the server for.
constexpr const char* kArchivePath = "/downloads/MurvekLite_linux.zip";

// A real archive of about 1.5 MB that compresses to nothing much.
std::string make_archive(const fs::path& dir) {
  // A fixed seed gives the same bytes on each run. The generator wraps at 32 bits, and the top
  // byte is taken because the low bits of such a sequence repeat after short periods, which would
  // let the data compress.
  std::string noise(1'500'000, '\0');
  std::uint32_t x = 2024;
  for (auto& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  const fs::path path = dir / "a.zip";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  const std::string version = "1.2.3\n";
  // The last argument 0 of zip_source_buffer leaves the buffer with the caller, and libzip reads
  // it in zip_close, so `version` and `noise` have to live until then.
  zip_file_add(za, "version.txt", zip_source_buffer(za, version.data(), version.size(), 0), 0);
  zip_file_add(za, "data.bin", zip_source_buffer(za, noise.data(), noise.size(), 0), 0);
  zip_close(za);
  return test::read_file(path);
}

// What one request for the archive carried. An empty string stands for a header that was not sent.
struct Seen {
  std::string range, if_range;
};

class DownloadResume : public ::testing::Test {
 protected:
  void SetUp() override { test::trust_test_ca(env_, server_); }

  std::string base() const { return server_.url("/downloads"); }
  fs::path folder() const { return root_ / "game"; }
  fs::path temp() const { return folder() / "_download_temp.zip"; }

  // Answers the N-th request (from 0) with `answer(N)`, remembering what each asked for.
  void serve(std::function<Response(int)> answer) {
    // The lock is held while `answer` runs, so requests are numbered and answered one after
    // another, and a test's lambda needs no locking of its own.
    server_.route(kArchivePath, [this, answer](const test::Request& req) {
      std::lock_guard lock(mutex_);
      auto header = [&](const char* name) {
        auto it = req.headers.find(name);
        return it == req.headers.end() ? std::string() : it->second;
      };
      // Recorded before the answer is chosen: with the entry already in the list, size minus one
      // is the request's number from 0. Clearing seen_ between cases therefore starts the
      // numbering again.
      seen_.push_back({header("range"), header("if-range")});
      return answer(static_cast<int>(seen_.size()) - 1);
    });
  }

  // The full archive with range support on. An empty `etag` leaves the answer without a validator
  // unless the caller adds a Last-Modified header.
  Response whole(const std::string& etag = "\"v1\"") const {
    Response r = test::text_response(200, zip_, "application/zip");
    r.ranges = true;
    r.etag = etag;
    return r;
  }

  // The downloaded counts of the progress events; every one has the first answer's total.
  std::vector<std::uint64_t> downloaded(const test::RecordingApp& app) const {
    std::vector<std::uint64_t> out;
    for (const auto& e : app.events()) {
      if (e.name != "download-progress") continue;
      auto j = nlohmann::json::parse(e.payload_json);
      // A resumed answer's body is shorter than the file, so this also checks that the total is
      // not replaced by the length of the remaining part.
      EXPECT_EQ(j["total"].get<std::uint64_t>(), zip_.size());
      out.push_back(j["downloaded"].get<std::uint64_t>());
    }
    return out;
  }

  // Returns a copy taken under the lock, so a test can index it without holding the mutex.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // The order of these members matters: zip_ is built inside root_, size_ is read from zip_, and
  // app_ uses data_'s path. Members are initialised in the order of declaration, so moving one
  // above what it needs would read an object not yet constructed.
  test::TempDir root_;
  const std::string zip_ = make_archive(root_.path());
  const std::uint64_t size_ = zip_.size();
  test::HttpsServer server_;
  test::ScopedEnv env_;
  test::TempDir data_;
  test::RecordingApp app_{data_.path()};
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// Cut at 30 % and again at 70 %: the rest is asked for each time, and the install completes
// with the right bytes and one rising series of progress events.
TEST_F(DownloadResume, CutsAtThirtyAndSeventyPercentComplete) {
  // Multiplied before dividing, as 3 / 10 alone is 0 in integers. An archive of 1,500,400 bytes
  // would be cut at 450,120 and 1,050,280.
  const std::uint64_t first_cut = size_ * 3 / 10, second_cut = size_ * 7 / 10;
  // Each case offers the client a different validator. A weak ETag does not promise identical
  // bytes and may not be used in If-Range, so the third case has to fall back to the date.
  struct Case {
    const char* what;
    std::string etag;
    std::string last_modified;
  } cases[] = {
      {"ETag", "\"v1\"", ""},
      {"Last-Modified only", "", "Mon, 21 Dec 2026 01:00:00 GMT"},
      {"weak ETag: Last-Modified", "W/\"v1\"", "Mon, 21 Dec 2026 01:00:00 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seen_.clear();
    // A fresh recorder for each case, since the checks on progress and on the last two events must
    // not see those of the case before.
    test::RecordingApp app(data_.path());
    serve([&](int n) {
      Response r = whole(c.etag);
      if (!c.last_modified.empty()) r.headers = {{"Last-Modified", c.last_modified}};
      if (n == 0) r.cut_after = first_cut;
      // cut_after counts body bytes of this answer, not the position in the file. The second
      // answer starts at first_cut, so it breaks at second_cut after sending the difference. The
      // third answer is not cut.
      if (n == 1) r.cut_after = second_cut - first_cut;
      return r;
    });

    auto result = download_and_install(app.handle(), base(), folder().string(), test::quick_http());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value(), "1.2.3");
    EXPECT_EQ(test::read_file(folder() / "version.txt"), "1.2.3\n");
    EXPECT_EQ(fs::file_size(folder() / "data.bin"), 1'500'000u);

    // The value If-Range must carry: the ETag in the first case, the date in the other two, even
    // where a weak ETag was sent as well.
    const std::string validator = c.last_modified.empty() ? c.etag : c.last_modified;
    auto requests = seen();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].range, "");
    // An open-ended range starting at the number of bytes already held; the first byte has offset
    // 0, so no byte is skipped or fetched twice.
    EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(first_cut) + "-");
    EXPECT_EQ(requests[1].if_range, validator);
    EXPECT_EQ(requests[2].range, "bytes=" + std::to_string(second_cut) + "-");
    EXPECT_EQ(requests[2].if_range, validator);

    auto counts = downloaded(app);
    ASSERT_FALSE(counts.empty());
    // Strictly rising: a reconnect must neither start the count at 0 again nor report the same
    // count twice.
    for (std::size_t i = 1; i < counts.size(); ++i) EXPECT_LT(counts[i - 1], counts[i]) << i;
    EXPECT_EQ(counts.back(), size_);
    // The exact cut positions have to appear, so the bytes that came just before a break are
    // reported too and do not wait for the next answer.
    EXPECT_NE(std::find(counts.begin(), counts.end(), first_cut), counts.end());
    EXPECT_NE(std::find(counts.begin(), counts.end(), second_cut), counts.end());
    auto events = app.events();
    EXPECT_EQ(events[events.size() - 2].name, "download-status");
    EXPECT_EQ(events.back().name, "download-complete");
  }
}

// Anything but the exact missing rest of the same file ends the install with the break, and the
// temporary file holds only what the first answer brought.
TEST_F(DownloadResume, AnythingButTheRestFailsWithoutMixing) {
  const std::uint64_t cut = size_ * 3 / 10;
  // Ignores the Range header and sends 200 with the full body. Appending that to the partial file
  // would repeat its beginning.
  Response no_ranges = whole();
  no_ranges.ranges = false;
  // The status is right for a resume, but Content-Range says the body starts at 0 instead of at
  // the cut, so the status alone cannot be enough to accept an answer.
  Response wrong_part = test::text_response(206, zip_, "application/zip");
  wrong_part.etag = "\"v1\"";
  wrong_part.headers = {
      {"Content-Range", "bytes 0-" + std::to_string(size_ - 1) + "/" + std::to_string(size_)}};
  // The body is the right remainder and the start matches, but the total is one too large. With a
  // size of 1000 and a cut at 300 the header reads "bytes 300-1000/1001" where the same file would
  // give "bytes 300-999/1000".
  Response other_total = test::text_response(206, zip_.substr(cut), "application/zip");
  other_total.etag = "\"v1\"";
  other_total.headers = {{"Content-Range", "bytes " + std::to_string(cut) + "-" +
                                               std::to_string(size_) + "/" +
                                               std::to_string(size_ + 1)}};
  // The range is honoured, but the answer declares gzip, so its bytes could not be joined to the
  // unencoded ones from the first answer.
  Response encoded = whole();
  encoded.headers = {{"Content-Encoding", "gzip"}};
  struct Case {
    const char* what;
    Response second;
  } cases[] = {
      {"200 instead of 206", no_ranges},      {"the rest, but encoded", encoded},
      {"changed ETag", whole("\"v2\"")},      {"206 from the start", wrong_part},
      {"206 of another length", other_total},
  };
  // Stands for an earlier install. A failed download must leave the recorded folder and version as
  // they were, so these values differ from the ones a successful run would store.
  const Settings before{"/old/place", "0.9"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seen_.clear();
    // Saved through app_ and read back through `app` below. Both are built on data_'s path, so
    // they see the same settings.
    save_settings(app_.handle(), before);
    test::RecordingApp app(data_.path());
    serve([&](int n) {
      if (n > 0) return c.second;
      Response r = whole();
      r.cut_after = cut;
      return r;
    });

    auto result = download_and_install(app.handle(), base(), folder().string(), test::quick_http());
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().starts_with("Download-Fehler: ")) << result.error();
    // Two requests and no third: an unsuitable answer ends the attempt at once, although a plain
    // break would be tried again.
    EXPECT_EQ(seen().size(), 2u);
    // Both the length and the content are compared, so a single byte appended from the second
    // answer would show.
    EXPECT_EQ(test::read_file(temp()), zip_.substr(0, cut));
    EXPECT_EQ(load_settings(app.handle()), before);
    // No status or completion event may appear, as the install never gets past the download.
    for (const auto& e : app.events()) EXPECT_EQ(e.name, "download-progress");
  }
}

// Ranges follow the same policy as the whole download's resume: a weak ETag names no one
// version of the bytes, so Last-Modified decides whether two answers are of the same file.
TEST_F(DownloadResume, RangesOfAFileThatChangedUnderAWeakETagAreNotMixed) {
  test::TempDir dir;
  serve([&](int n) {
    Response r = whole("W/\"same\"");
    // The ETag stays the same while the date moves on by a day, so a client comparing ETags alone
    // would take both answers for one file.
    r.headers = {{"Last-Modified",
                  n == 0 ? "Mon, 21 Dec 2026 01:00:00 GMT" : "Tue, 22 Dec 2026 01:00:00 GMT"}};
    return r;
  });
  ArchiveOrigin origin;
  origin.url = base() + "/MurvekLite_linux.zip";
  origin.http = test::quick_http();
  auto source = archive_ranges(app_.handle(), origin, dir / "part", size_);
  // The gap between the two ranges makes fetch send two requests, which gives the file a chance to
  // change in between.
  Status got = source->fetch({{0, 1000}, {5000, 6000}});
  ASSERT_FALSE(got.ok());
  // The second request names the first answer's version, so the server sends the whole new
  // file, which is refused.
  EXPECT_TRUE(got.error().starts_with("Der Server antwortet auf eine Bereichsanfrage mit 200"))
      << got.error();
  auto requests = seen();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].if_range, "Mon, 21 Dec 2026 01:00:00 GMT");
  // The refused answer must not replace the validator remembered from the first one.
  EXPECT_EQ(source->validator(), "Mon, 21 Dec 2026 01:00:00 GMT");
}

// Three reconnects at most; the message is the last failure's.
TEST_F(DownloadResume, ThreeCutsInARowFailWithTheLastDescription) {
  // Four answers bring 100,000 bytes each: requests 0 to 2 end in a dropped connection, request 3
  // goes silent. The different last failure is what lets the test tell whose message is reported.
  serve([&](int n) {
    Response r = whole();
    if (n < 3) {
      r.cut_after = 100'000;
    } else {
      r.stall_after = 100'000;
      // Longer than the quick limits put up with, so the client gives up before the server goes on
      // sending.
      r.stall_for = 5s;
    }
    return r;
  });
  auto result = download_and_install(app_.handle(), base(), folder().string(), test::quick_http());
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().starts_with("Download-Fehler: Operation too slow")) << result.error();
  // The first request and three resumes. All four pieces are kept, which gives the 400,000 bytes
  // expected in the temporary file and in the last progress event.
  EXPECT_EQ(seen().size(), 4u);
  EXPECT_EQ(test::read_file(temp()), zip_.substr(0, 400'000));
  auto counts = downloaded(app_);
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
  EXPECT_EQ(counts.back(), 400'000u);
}

// Without a validator the rest could come from another file: no resume, the break as today.
TEST_F(DownloadResume, NoValidatorNoResume) {
  serve([&](int) {
    // Neither an ETag nor Last-Modified is sent, so there is nothing to put into If-Range.
    Response r = whole("");
    r.cut_after = 100'000;
    return r;
  });
  auto result = download_and_install(app_.handle(), base(), folder().string(), test::quick_http());
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().starts_with("Download-Fehler: ")) << result.error();
  EXPECT_EQ(seen().size(), 1u);
}

// A declared length larger than the free space fails before a body byte is written.
TEST_F(DownloadResume, ALengthBeyondTheFreeSpaceFailsBeforeTheBody) {
  fs::create_directories(folder());
  // 512 KiB cannot hold an archive of about 1.5 MB. Mounting needs privileges that an ordinary
  // user lacks, so the test is skipped there instead of failing. The folder must exist beforehand
  // to serve as the mount point.
  if (::mount("murvek-test", folder().c_str(), "tmpfs", 0, "size=512k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  // Unmounts on each way out of the test, including the early return of a failed ASSERT, and
  // before root_ removes its directory. MNT_DETACH works even if a file in the mount is still
  // open.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{folder()};
  serve([&](int) { return whole(); });

  auto result = download_and_install(app_.handle(), base(), folder().string(), test::quick_http());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Schreib-Fehler: No space left on device (os error 28)");
  EXPECT_TRUE(app_.events().empty()) << "no progress: nothing was written";
  // The temporary file has been created by the time the space is found lacking, but it stays
  // empty.
  ASSERT_TRUE(fs::exists(temp()));
  EXPECT_EQ(fs::file_size(temp()), 0u);

  // What fits is reserved and written as before; the size grows with what arrived.
  fs::remove(temp());
  // 200,000 bytes fit into the 512 KiB. The answer has no validator, so the break after 100,000
  // bytes ends the download without a resume.
  Response fits = test::text_response(200, zip_.substr(0, 200'000), "application/zip");
  fits.cut_after = 100'000;
  serve([&](int) { return fits; });
  auto partial = download_and_install(app_.handle(), base(), folder().string(), test::quick_http());
  ASSERT_FALSE(partial.ok());
  EXPECT_TRUE(partial.error().starts_with("Download-Fehler: ")) << partial.error();
  // The size must be what arrived, not the 200,000 bytes declared: reserving space may not
  // lengthen the file.
  EXPECT_EQ(fs::file_size(temp()), 100'000u);
  struct stat st {};
  ::stat(temp().c_str(), &st);
  // st_blocks counts units of 512 bytes. With pages of 4096 bytes, 100,000 bytes take 25 pages or
  // 102,400 bytes, which is under the bound, while a reservation kept for all 200,000 would take
  // 200,704.
  EXPECT_LE(st.st_blocks * 512, 110'000) << "the reservation beyond the partial file is given back";
}

// ---- Against a real nginx, its connections cut by a proxy in between ----

// Forwards loopback TCP connections to `target_port`, one at a time; the N-th connection is
// dropped after `limits[N]` bytes from the server (no limit beyond the list).
class CuttingProxy {
 public:
  // Binds to port 0 so that the kernel picks a free port, then reads it back with getsockname. The
  // socket is already listening when the thread starts, so a client may connect as soon as the
  // constructor returns.
  CuttingProxy(std::uint16_t target_port, std::vector<std::uint64_t> limits)
      : target_(target_port), limits_(std::move(limits)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_, 8);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The flag is set before the join, or run() would not end. The socket is closed after the join,
  // so its descriptor number cannot be reused while the thread still polls it.
  ~CuttingProxy() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void run() {
    // `n` advances only after an accepted connection, so a poll that times out does not use up a
    // limit.
    for (std::size_t n = 0; !stop_;) {
      pollfd p{listen_, POLLIN, 0};
      // The timeout of 100 ms lets the loop look at stop_ even if no client ever comes.
      if (::poll(&p, 1, 100) <= 0) continue;
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++connections_;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(target_);
      // pump() runs on this same thread, so a further client waits in the listen queue until the
      // current connection ends. A failed connect still counts as a connection and uses up its
      // limit.
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        pump(client, server, n < limits_.size() ? limits_[n] : ~0ull);
      ++n;
      ::close(server);
      ::close(client);
    }
  }

  void pump(int client, int server, std::uint64_t limit) {
    // Counts only what goes from server to client; the client's own bytes are not limited.
    std::uint64_t passed = 0;
    char buf[16384];
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 100) < 0) return;
      // Any event counts, including a hang-up, because the read then returns 0 or an error and
      // ends the connection.
      if (p[0].revents) {
        ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0 || ::write(server, buf, static_cast<std::size_t>(n)) != n) return;
      }
      if (p[1].revents) {
        // The read is capped at what the limit still allows, so the cut falls on the exact byte.
        // With a limit of 450,000 and full reads, 27 of them pass 442,368 bytes and the next asks
        // for at most 7,632.
        ssize_t n =
            ::read(server, buf,
                   static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - passed)));
        if (n <= 0 || ::write(client, buf, static_cast<std::size_t>(n)) != n) return;
        passed += static_cast<std::uint64_t>(n);
        if (passed >= limit) return;  // a dropped line: no TLS close
      }
    }
  }

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  std::vector<std::uint64_t> limits_;
  int listen_ = -1;
  // Atomic because the test's thread sets or reads these two while the proxy's thread runs.
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  // Declared last, so the members run() uses are initialised before the thread can start.
  std::thread thread_;
};

TEST(DownloadResumeNginx, CutsAtThirtyAndSeventyPercentComplete) {
  const char* nginx = "/usr/sbin/nginx";
  if (::access(nginx, X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // The test server's certificate, kept in a folder, serves nginx too.
  const fs::path certs = dir / "certs";
  { test::HttpsServer make_certs(test::ServerOptions{{"localhost"}, {"127.0.0.1"}, 0, certs}); }
  const std::string zip = make_archive(dir.path());
  fs::create_directories(dir / "www" / "downloads");
  test::write_file(dir / "www" / "downloads" / "MurvekLite_linux.zip", zip);
  fs::create_directories(dir / "logs");
  const auto port = static_cast<std::uint16_t>(test::closed_loopback_port());
  // All paths lie in the test's directory, so nginx needs none of the system's. "daemon off" keeps
  // it in the spawned process, whose pid is then the one to signal and wait for. Started as root,
  // nginx would run its workers as another user, hence the "user root" line in that case.
  test::write_file(dir / "nginx.conf",
                   "worker_processes 1;\npid " + (dir / "nginx.pid").string() + ";\nerror_log " +
                       (dir / "logs/error.log").string() + ";\ndaemon off;\n" +
                       (::geteuid() == 0 ? "user root;\n" : "") +
                       "events { worker_connections 16; }\nhttp {\n  access_log off;\n"
                       "  client_body_temp_path " +
                       (dir / "logs").string() +
                       ";\n"
                       "  proxy_temp_path " +
                       (dir / "logs").string() +
                       ";\n"
                       "  fastcgi_temp_path " +
                       (dir / "logs").string() +
                       ";\n"
                       "  uwsgi_temp_path " +
                       (dir / "logs").string() +
                       ";\n"
                       "  scgi_temp_path " +
                       (dir / "logs").string() +
                       ";\n"
                       "  server {\n    listen 127.0.0.1:" +
                       std::to_string(port) +
                       " ssl;\n"
                       "    ssl_certificate " +
                       (certs / "server.pem").string() +
                       ";\n"
                       "    ssl_certificate_key " +
                       (certs / "server-key.pem").string() +
                       ";\n"
                       "    root " +
                       (dir / "www").string() + ";\n  }\n}\n");
  // argv takes pointers to non-const characters, so the arguments are kept in named, mutable
  // strings that outlive the call.
  std::string prefix = dir.path().string(), conf = (dir / "nginx.conf").string();
  std::string program = nginx, p_flag = "-p", c_flag = "-c";
  char* argv[] = {program.data(), p_flag.data(), prefix.data(),
                  c_flag.data(),  conf.data(),   nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, nginx, nullptr, nullptr, argv, environ), 0);
  // Ends nginx and reaps it even when an ASSERT returns early. It is declared after `dir`, so it
  // runs before the directory is removed.
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{pid};
  // Waits for nginx to accept connections, for about 5 s at most (100 tries, 50 ms apart). It
  // connects to nginx directly, as a try through the proxy would use up one of the limits.
  for (int i = 0; i < 100; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (up) break;
    std::this_thread::sleep_for(50ms);
  }

  // Bytes on the wire include the TLS handshake and the head: roughly 30 % and 70 %. The first
  // connection asks for the release's manifest (there is none) and is left alone.
  CuttingProxy proxy(port, {~0ull, zip.size() * 3 / 10, zip.size() * 4 / 10});
  test::ScopedEnv env;
  env.set("SSL_CERT_FILE", (certs / "ca.pem").string());
  // A proxy set in the environment could otherwise take the requests away from the cutting proxy.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) env.unset(name);
  test::TempDir data;
  test::RecordingApp app(data.path());
  HttpOptions options;  // the real pauses: 1 s, then 2 s
  options.low_speed_window_s = 5;
  const auto start = std::chrono::steady_clock::now();
  auto result = download_and_install(
      app.handle(), "https://127.0.0.1:" + std::to_string(proxy.port()) + "/downloads",
      (dir / "game").string(), options);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), "1.2.3");
  EXPECT_EQ(fs::file_size(dir / "game" / "data.bin"), 1'500'000u);
  // Also proves that the cuts took place: a download that never broke off would have no pauses and
  // finish sooner.
  EXPECT_GE(took, 3s) << "two pauses of 1 s and 2 s; connections: " << proxy.connections();

  std::vector<std::uint64_t> counts;
  for (const auto& e : app.events()) {
    if (e.name != "download-progress") continue;
    auto j = nlohmann::json::parse(e.payload_json);
    EXPECT_EQ(j["total"].get<std::uint64_t>(), zip.size());
    counts.push_back(j["downloaded"].get<std::uint64_t>());
  }
  ASSERT_FALSE(counts.empty());
  for (std::size_t i = 1; i < counts.size(); ++i) EXPECT_LT(counts[i - 1], counts[i]) << i;
  EXPECT_EQ(counts.back(), zip.size());
  EXPECT_EQ(app.events().back().name, "download-complete");
}

}  // namespace
}  // namespace murvek
