// Players behind a company or school proxy: every request of the launcher tunnels through a real
// HTTP proxy (tinyproxy) when the environment names one, and no_proxy sends it around.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <string>

#include "install/download_install.hpp"
#include "install/settings.hpp"
#include "support/https_server.hpp"
#include "support/local_proxy.hpp"
#include "support/recording_app.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "update/self_update.hpp"
#include "update/version_check.hpp"

namespace murvek {
namespace {

namespace fs = std::filesystem;
using test::HttpsServer;
using test::LocalProxy;
using test::RecordingApp;
using test::ScopedEnv;
using test::TempDir;

// Builds the archive on disk with libzip and returns its bytes, throwing when a step fails so that
// no test runs on a broken fixture.
std::string one_file_zip(const std::string& name, const std::string& content) {
  TempDir dir;
  const fs::path path = dir / "a.zip";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open");
  // The last argument 0 leaves the buffer with the caller, and libzip reads it only in zip_close,
  // so content must stay alive and unchanged until then.
  zip_source_t* src = zip_source_buffer(za, content.data(), content.size(), 0);
  if (!src || zip_file_add(za, name.c_str(), src, 0) < 0) throw std::runtime_error("zip_add");
  if (zip_close(za) != 0) throw std::runtime_error("zip_close");
  return test::read_file(path);
}

class ThroughAProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    test::trust_test_ca(env_, server_);
    env_.set("TMPDIR", dir_.path().string());
    // The trailing newline is deliberate: the checks expect "1.4.0" without it.
    server_.serve("/downloads/version.txt", test::text_response(200, "1.4.0\n"));
    server_.serve("/downloads/launcher-version.txt", test::text_response(200, "0.2.0"));
    test::Response zip;
    zip.content_type = "application/zip";
    // Keep this version equal to the one served in version.txt, since the tests expect 1.4.0 from
    // the install as well as from the update check.
    zip.body = one_file_zip("version.txt", "1.4.0");
    zip.pieces = 3;  // a body in several chunks, as a real download arrives
    server_.serve("/downloads/MurvekLite_linux.zip", zip);
    server_.serve("/downloads/MurvekLauncher_linux.AppImage",
                  test::text_response(200, launcher_bytes("neu"), "application/octet-stream"));
    fs::create_directories(dir_ / "bin");
    test::write_file(launcher_, launcher_bytes("alt"));
    ::chmod(launcher_.c_str(), 0755);
  }

  // A real program, told apart by its tail.
  static std::string launcher_bytes(const std::string& label) {
    // The program stays intact at the front and only the appended tail differs, so "alt" and "neu"
    // give two different files that both begin as the same executable.
    return test::read_file(MURVEK_LAUNCHER_STAND_IN) + "MURVEK-STAND-IN:" + label + "\n";
  }

  std::string base() const { return server_.url("/downloads"); }
  // Counts the tunnels opened to this test's own server, by host and port. The count runs on
  // through a test, so a check made after earlier requests has to compare with the count before.
  int tunnels() const { return proxy_.tunnels_to("127.0.0.1:" + std::to_string(server_.port())); }

  // Members are initialised in this order, and dir_ has to come before app_ and launcher_, whose
  // initialisers use it.
  HttpsServer server_;
  LocalProxy proxy_;
  ScopedEnv env_;
  TempDir dir_;
  RecordingApp app_{dir_ / "data"};
  const fs::path launcher_ = dir_ / "bin/Murvek Launcher.AppImage";
};

TEST_F(ThroughAProxy, InstallVersionChecksAndSelfUpdateAllSucceed) {
  env_.set("https_proxy", proxy_.url());

  auto installed = download_and_install(app_.handle(), base(), (dir_ / "Spiel").string());
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(installed.value(), "1.4.0");
  EXPECT_EQ(load_settings(app_.handle()).installed_version, "1.4.0");

  // The version passed in equals the served one, so the check succeeds but reports no update.
  auto game = check_for_updates(base(), "1.4.0");
  ASSERT_TRUE(game.ok()) << game.error();
  EXPECT_EQ(game.value().latest_version, "1.4.0");
  EXPECT_FALSE(game.value().update_available);

  auto launcher = check_launcher_update(base(), "0.1.2");
  ASSERT_TRUE(launcher.ok()) << launcher.error();
  EXPECT_EQ(launcher.value().latest_version, "0.2.0");

  auto update = download_launcher_update(app_.handle(), base(), OwnLauncher{launcher_, false});
  ASSERT_TRUE(update.ok()) << update.error();
  // The returned path is the downloaded file, which must hold the new bytes.
  EXPECT_EQ(test::read_file(update.value()), launcher_bytes("neu"));

  EXPECT_EQ(tunnels(), 5);  // each request went through the proxy, the manifest's too
}

// Each way the environment can name the proxy; the check answers the server's version.
TEST_F(ThroughAProxy, EveryProxyVariableIsHonoured) {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    SCOPED_TRACE(name);
    const int before = tunnels();
    // Set for one round only, so each name is tried by itself and an earlier one cannot carry the
    // request for a later one.
    ScopedEnv var(name, proxy_.url().c_str());
    auto r = check_launcher_update(base(), "0.1.2");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().latest_version, "0.2.0");
    EXPECT_EQ(tunnels(), before + 1);
  }
}

TEST_F(ThroughAProxy, NoProxyGoesAroundIt) {
  // The proxy stays configured throughout, so a count of 0 shows that the bypass took effect and
  // not that there was no proxy to use.
  env_.set("https_proxy", proxy_.url());
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    SCOPED_TRACE(name);
    ScopedEnv bypass(name, "127.0.0.1");
    auto r = download_and_install(app_.handle(), base(), (dir_ / "Spiel").string());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(tunnels(), 0);
  }
}

// A proxy that cannot be reached is a request that fails, named as such.
TEST_F(ThroughAProxy, AnUnreachableProxyFailsTheRequest) {
  // The server itself is up and serves the archive, so the install can fail only because of the
  // proxy. A launcher that ignored the variable, or went direct after the refusal, would succeed
  // here.
  env_.set("https_proxy", "http://127.0.0.1:" + std::to_string(test::closed_loopback_port()));
  auto r = download_and_install(app_.handle(), base(), (dir_ / "Spiel").string());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Download fehlgeschlagen: ")) << r.error();
  // A failed install must not leave a folder recorded in the settings.
  EXPECT_FALSE(load_settings(app_.handle()).install_path);
}

}  // namespace
}  // namespace murvek
