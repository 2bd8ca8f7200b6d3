// A big file fetched in pieces over several connections, and from mirrors that fail.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/download.hpp"
#include "common/fd_io.hpp"
#include "common/piece_fetch.hpp"
#include "common/sha256.hpp"
#include "support/https_server.hpp"
#include "support/quick_http.hpp"
#include "support/temp_dir.hpp"

namespace murvek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Response;

constexpr std::uint64_t kSize = 64ull << 20;
constexpr const char* kPath = "/downloads/big.bin";

std::string noise(std::uint64_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 4711;
  for (auto& c : bytes) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  return bytes;
}

// The file, and a copy of the same size with a byte changed in every MiB, as a lying mirror
// holds it: whatever piece it sends is wrong.
struct Files {
  test::TempDir dir;
  fs::path good = dir.path() / "good.bin";
  fs::path bad = dir.path() / "bad.bin";
  std::string sha256;
  Files() {
    std::string bytes = noise(kSize);
    test::write_file(good, bytes);
    sha256 = sha256_hex(bytes);
    for (std::uint64_t at = 0; at < kSize; at += 1 << 20) bytes[at + 100] ^= 1;
    test::write_file(bad, bytes);
  }
};

const Files& files() {
  static const Files f;
  return f;
}

bool ranged(const test::Request& req) { return req.headers.contains("range"); }

Response answer(const fs::path& file, std::string etag = "\"v1\"") {
  Response r;
  r.file = file;
  r.content_type = "application/octet-stream";
  r.ranges = true;
  r.etag = std::move(etag);
  return r;
}

class DownloadPieces : public ::testing::Test {
 protected:
  void SetUp() override { test::trust_test_ca(env_, primary_); }

  // Each server gets `fault` for its answers; both share one CA folder, so one trust serves both.
  void serve(test::HttpsServer& server, std::function<Response(const test::Request&)> fault) {
    server.route(kPath, std::move(fault));
  }

  Status download(std::vector<std::string> mirrors, bool signed_release = true,
                  int open_mode = O_RDWR) {
    DownloadJob job;
    job.url = primary_.url(kPath);
    job.connections = kDownloadConnections;
    job.mirror_urls = std::move(mirrors);
    job.resume = true;
    ExpectedFile expected{kSize, files().sha256, "Das Spielarchiv"};
    if (signed_release)
      job.expect = expected;
    else
      job.mirror_expect = expected;
    job.http = test::quick_http();
    job.create_file = [this, open_mode]() -> Result<Fd> {
      Fd fd(::open(target_.c_str(), open_mode | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      if (fd.get() < 0) return fail("Temp-Datei erstellen fehlgeschlagen");
      return fd;
    };
    job.on_progress = [this](const DownloadCounters& c) {
      rising_ = rising_ && c.downloaded >= last_ && c.total == kSize;
      last_ = c.downloaded;
    };
    return download_file(job);
  }

  bool arrived_whole() const {
    return fs::exists(target_) && sha256_hex(test::read_file(target_)) == files().sha256;
  }

  // Connections stay open after whole answers, so pieces reuse them as with a real server.
  test::ServerOptions shared_ca() const {
    test::ServerOptions o;
    o.cert_dir = certs_.path();
    o.keep_alive = true;
    return o;
  }

  test::TempDir certs_;
  test::HttpsServer primary_{shared_ca()};
  test::HttpsServer mirror_{shared_ca()};
  test::ScopedEnv env_;
  test::TempDir out_;
  fs::path target_ = out_.path() / "big.bin";
  bool rising_ = true;
  std::uint64_t last_ = 0;
};

// Each connection held to 8 MB/s: more connections bring more, so their number grows, but never
// past eight, and the pieces join into the very file.
TEST_F(DownloadPieces, PiecesOverSeveralConnectionsReassembleByteIdentical) {
  std::atomic<int> ranges{0};
  serve(primary_, [&](const test::Request& req) {
    if (ranged(req)) ++ranges;
    Response r = answer(files().good);
    r.rate_limit_bps = 8'000'000;
    return r;
  });
  Status done = download({});
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_TRUE(arrived_whole());
  EXPECT_TRUE(rising_);
  EXPECT_EQ(last_, kSize);
  EXPECT_GE(ranges.load(), 3);
  EXPECT_GE(primary_.peak_connections(), 3u);
  EXPECT_LE(primary_.peak_connections(), 8u);
}

// A file the download may not read back takes the pieces through the window in memory instead of
// writing them in place; a break in the first answer before any piece is carried on by pieces.
// Either way the very file, its progress rising.
TEST_F(DownloadPieces, WindowOrInPlaceAndAnEarlyBreakEndInTheSameFile) {
  struct Case {
    const char* what;
    int open_mode;
    std::optional<std::uint64_t> first_cut;
  } cases[] = {
      {"in place", O_RDWR, std::nullopt},
      {"through the window", O_WRONLY, std::nullopt},
      {"first answer breaks early, in place", O_RDWR, 5'000'000},
      {"first answer breaks early, window", O_WRONLY, 5'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> ranges{0};
    serve(primary_, [&](const test::Request& req) {
      Response r = answer(files().good);
      if (ranged(req))
        ++ranges;
      else
        r.cut_after = c.first_cut;
      return r;
    });
    rising_ = true;
    last_ = 0;
    Status done = download({}, true, c.open_mode);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_TRUE(arrived_whole());
    EXPECT_TRUE(rising_);
    EXPECT_EQ(last_, kSize);
    EXPECT_GE(ranges.load(), 1);
  }
}

// Pieces started beside a stream of the caller's own: the stream is cut where the first piece
// starts, or breaks before; the gap is fetched and the bytes come on in order from where the
// stream stopped, written in place.
TEST_F(DownloadPieces, PiecesBesideTheCallersStreamCarryOnWhereItStopped) {
  const std::string& good = test::read_file(files().good);
  std::atomic<std::uint64_t> first_range{0};
  serve(primary_, [&](const test::Request& req) {
    if (auto r = req.headers.find("range"); r != req.headers.end() && first_range == 0)
      first_range = std::stoull(r->second.substr(6));
    return answer(files().good);
  });
  for (const bool breaks_early : {false, true}) {
    SCOPED_TRACE(breaks_early ? "breaks early" : "cut at the first piece");
    first_range = 0;
    test::TempDir dir;
    Fd file(::open((dir.path() / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(file.get(), 0);
    PieceFetch fetch;
    fetch.sources.push_back({primary_.url(kPath), "\"v1\""});
    fetch.begin = 16 << 20;
    fetch.file_size = kSize;
    fetch.http = test::quick_http();
    fetch.file = file.get();
    // Far away: a second connection is asked at once.
    fetch.round_trip = 50ms;
    LedPieceFetch pieces(fetch);
    for (int i = 0; i < 500 && first_range == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(first_range.load(), fetch.begin);
    std::uint64_t from = 0;
    for (;;) {
      const std::uint64_t offered = std::min<std::uint64_t>(1 << 17, kSize - from);
      if (breaks_early && from >= 5'000'000) break;
      const std::uint64_t kept = pieces.lead(offered);
      ASSERT_EQ(write_all_at(file.get(), good.data() + from, kept, from), 0);
      from += kept;
      if (kept < offered) break;
    }
    EXPECT_EQ(from, breaks_early ? 5'111'808u : first_range.load());
    std::string got;
    PieceOutcome out = pieces.finish(from, [&](std::string_view bytes) {
      got.append(bytes);
      return true;
    });
    ASSERT_FALSE(out.failure) << *out.failure;
    EXPECT_TRUE(got == good.substr(from)) << got.size();
    EXPECT_TRUE(test::read_file(dir.path() / "f") == good);
  }
}

// At the end a slow connection's piece is shared: another worker asks for its second half, and
// the bytes still join into the very file.
TEST_F(DownloadPieces, AtTheEndASlowPieceIsTakenOverByAnother) {
  std::atomic<std::uint64_t> inside{0};
  serve(primary_, [&](const test::Request& req) {
    Response r = answer(files().good);
    const std::uint64_t from = std::stoull(req.headers.at("range").substr(6));
    if (from == 0) r.rate_limit_bps = 1'000'000;  // the first piece crawls
    if (from > 0 && from < (16u << 20)) inside = from;
    return r;
  });
  PieceFetch fetch;
  fetch.sources.push_back({primary_.url(kPath), ""});
  fetch.file_size = kSize;
  fetch.http = test::quick_http();
  fetch.share_slow_end = true;
  std::string got;
  PieceOutcome out = fetch_pieces(fetch, [&](std::string_view bytes) {
    got.append(bytes);
    return true;
  });
  ASSERT_FALSE(out.failure) << *out.failure;
  EXPECT_GT(inside.load(), 0u);
  EXPECT_TRUE(got == test::read_file(files().good));
  EXPECT_LE(primary_.peak_connections(), 8u);
}

// A file that cannot take the pieces fails with its error; nothing is handed on.
TEST_F(DownloadPieces, APieceThatCannotBeWrittenStopsTheFetch) {
  serve(primary_, [&](const test::Request&) { return answer(files().good); });
  Fd full(::open("/dev/full", O_RDWR | O_CLOEXEC));
  ASSERT_GE(full.get(), 0);
  PieceFetch fetch;
  fetch.sources.push_back({primary_.url(kPath), ""});
  fetch.file_size = kSize;
  fetch.http = test::quick_http();
  fetch.file = full.get();
  bool handed_on = false;
  PieceOutcome out = fetch_pieces(fetch, [&](std::string_view) { return handed_on = true; });
  EXPECT_EQ(out.file_error, ENOSPC);
  EXPECT_FALSE(handed_on);
}

// A stretch inside the file, as a streamed or partial fetch asks for: exactly its bytes, in order.
TEST_F(DownloadPieces, AStretchInsideTheFileComesInOrder) {
  serve(primary_, [&](const test::Request&) { return answer(files().good); });
  PieceFetch fetch;
  fetch.sources.push_back({primary_.url(kPath), ""});
  fetch.begin = (5ull << 20) + 17;
  fetch.end = (45ull << 20) + 3;
  fetch.file_size = kSize;
  fetch.http = test::quick_http();
  std::string got;
  PieceOutcome out = fetch_pieces(fetch, [&](std::string_view bytes) {
    got.append(bytes);
    return true;
  });
  ASSERT_FALSE(out.failure) << *out.failure;
  EXPECT_TRUE(got == test::read_file(files().good).substr(fetch.begin, fetch.end - fetch.begin));
}

// A server that does not say it answers ranges gets one plain request, as before.
TEST_F(DownloadPieces, AServerWithoutRangesGetsTheSingleStream) {
  serve(primary_, [&](const test::Request& req) {
    Response r = answer(files().good);
    r.ranges = ranged(req);  // would answer them, but does not say so
    return r;
  });
  Status done = download({});
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_TRUE(arrived_whole());
  EXPECT_EQ(primary_.request_count(kPath), 1);
}

// The only server answers its first piece wrongly: a break is resumed, anything else ends the
// download with the download's own failure.
TEST_F(DownloadPieces, AWrongPieceAnswerFromTheOnlyServer) {
  struct Case {
    const char* what;
    std::function<void(Response&)> spoil;
    bool completes;
  } cases[] = {
      {"200 instead of 206", [](Response& r) { r.ranges = false; }, false},
      {"wrong Content-Range", [](Response& r) { r.content_range = "bytes 0-99/100"; }, false},
      {"changed ETag", [](Response& r) { r.etag = "\"v2\""; }, false},
      {"short bytes", [](Response& r) { r.cut_after = 100'000; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> pieces{0};
    serve(primary_, [&](const test::Request& req) {
      Response r = answer(files().good);
      if (ranged(req) && pieces++ == 0) c.spoil(r);
      return r;
    });
    Status done = download({});
    if (c.completes) {
      ASSERT_TRUE(done.ok()) << done.error();
      EXPECT_TRUE(arrived_whole());
    } else {
      ASSERT_FALSE(done.ok());
      EXPECT_TRUE(done.error().starts_with("Download-Fehler: ")) << done.error();
    }
  }
}

// A mirror that is gone, breaks off, stalls or lies is dropped and its pieces come from the
// primary; the file ends whole and right, signed release or not.
TEST_F(DownloadPieces, AFailingMirrorIsDroppedAndTheFileEndsWhole) {
  struct Case {
    const char* what;
    std::function<void(Response&)> spoil;  // for every answer of the mirror
    bool gone = false;
    bool signed_release = true;
  } cases[] = {
      {"healthy", [](Response&) {}},
      {"refuses connections", [](Response&) {}, true},
      {"dies mid-piece", [](Response& r) { r.cut_after = 1'000'000; }},
      {"stalls",
       [](Response& r) {
         r.stall_after = 1'000'000;
         r.stall_for = 20s;
       }},
      {"lies", [](Response& r) { r.file = files().bad; }},
      {"lies, no keys", [](Response& r) { r.file = files().bad; }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    serve(primary_, [&](const test::Request&) { return answer(files().good); });
    serve(mirror_, [&](const test::Request&) {
      Response r = answer(files().good, "\"m1\"");
      c.spoil(r);
      return r;
    });
    const std::string mirror =
        c.gone ? "https://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + kPath
               : mirror_.url(kPath);
    const std::uint64_t mirror_before = mirror_.bytes_served();
    Status done = download({mirror}, c.signed_release);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_TRUE(arrived_whole());
    if (!c.gone) {
      EXPECT_GT(mirror_.bytes_served(), mirror_before);
    }
  }
}

// When every source fails the download fails with its own text, after the resumes it allows.
TEST_F(DownloadPieces, EverySourceFailingFailsTheDownload) {
  serve(primary_, [&](const test::Request& req) {
    Response r = answer(files().good);
    if (ranged(req)) r.cut_after = 1'000'000;
    return r;
  });
  serve(mirror_, [&](const test::Request&) {
    Response r = answer(files().bad, "\"m1\"");
    r.status = 503;
    r.ranges = false;
    return r;
  });
  Status done = download({mirror_.url(kPath)});
  ASSERT_FALSE(done.ok());
  EXPECT_TRUE(done.error().starts_with("Download-Fehler: ")) << done.error();
}

}  // namespace
}  // namespace murvek
