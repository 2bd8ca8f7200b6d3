// A server that trickles or never answers: the version checks give up at their deadline and a
// download once fewer than the minimum bytes a second arrive over the low-speed window.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "install/download_install.hpp"
#include "support/https_server.hpp"
#include "support/quick_http.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"
#include "unit/zip_fixtures.hpp"
#include "update/version_check.hpp"

namespace murvek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class TimeLimits : public ::testing::Test {
 protected:
  void SetUp() override { test::trust_test_ca(env_, server_); }
  std::string base() const { return server_.url("/downloads"); }

  test::HttpsServer server_;
  test::ScopedEnv env_;
  // Holds the data folder and both install targets of the download test.
  test::TempDir root_;
};

TEST_F(TimeLimits, VersionChecksEndAtTheirDeadline) {
  // The body is 65 bytes long and would take about 65 seconds at one byte a second, while its head
  // arrives at once.
  test::Response trickle = test::text_response(200, "0.2.0" + std::string(60, ' '));
  trickle.rate_limit_bps = 1;
  test::Response silent = test::text_response(200, "0.2.0");
  // The delay exceeds both the deadline and the upper bound on the time measured below.
  silent.head_delay = 20s;
  struct Case {
    const char* name;
    test::Response response;
    // The start of the message tells the phases apart: with the head received, reading the body
    // fails; without it, the request itself does.
    std::string message_start;
  } cases[] = {
      {"a body at a byte a second", trickle, "Version lesen fehlgeschlagen: "},
      {"a head that never comes", silent, "Update-Check fehlgeschlagen: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.serve("/downloads/version.txt", c.response);
    HttpOptions options = version_check_http();
    options.deadline_s = 2;
    const auto start = Clock::now();
    auto r = check_for_updates(base(), "0.1.0", options);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with(c.message_start)) << r.error();
    // The lower bound shows that the deadline ended the request and not some earlier error. The
    // upper bound lies far below the 20 and 65 seconds the server would need.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 8s);
  }
}

// Below the minimum the download fails (after its resumes, which trickle as well); above it a
// download slower than the window is long goes through.
TEST_F(TimeLimits, ADownloadThatTricklesFailsOneThatIsMerelySlowDoesNot) {
  // The payload is stored uncompressed, so the archive is a little over 12,000 bytes and the
  // transfer times follow from the rates.
  const std::string payload(12'000, 'x');
  test::TempDir zips;
  test::write_raw_zip(zips / "a.zip", {test::stored_entry("version.txt", "1.0.0"),
                                       test::stored_entry("data.bin", payload)});
  const std::string zip = test::read_file(zips / "a.zip");
  HttpOptions options = test::quick_http();
  options.low_speed_window_s = 2;
  options.min_bytes_per_s = 1024;
  // A single pause allows a single resume, hence the two requests counted below.
  options.resume_pauses = {0ms};

  test::Response trickle = test::text_response(200, zip, "application/zip");
  // 300 bytes a second is below the minimum of 1024. The whole archive would take at least 40
  // seconds, so ending within 15 means the window stopped it.
  trickle.rate_limit_bps = 300;
  // Range support and an ETag let the client continue the same file instead of starting over.
  trickle.ranges = true;
  trickle.etag = "\"a\"";
  server_.serve("/downloads/MurvekLite_linux.zip", trickle);
  test::RecordingApp app(root_ / "data");
  auto start = Clock::now();
  auto r = download_and_install(app.handle(), base(), (root_ / "trickled").string(), options);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Download-Fehler: Operation too slow")) << r.error();
  EXPECT_LT(took, 15s);
  EXPECT_EQ(server_.request_count("/downloads/MurvekLite_linux.zip"), 2) << "one resume";

  test::Response slow = test::text_response(200, zip, "application/zip");
  // 3000 bytes a second is above the minimum, yet the archive needs about 4 seconds, twice the
  // window. A limit on total time instead of speed would fail here.
  slow.rate_limit_bps = 3000;
  server_.serve("/downloads/MurvekLite_linux.zip", slow);
  start = Clock::now();
  r = download_and_install(app.handle(), base(), (root_ / "slow").string(), options);
  took = Clock::now() - start;
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "1.0.0");
  EXPECT_GE(took, 3s) << "slower than the window is long";
}

}  // namespace
}  // namespace murvek
