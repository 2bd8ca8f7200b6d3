// The version checks asked when the process starts: the page's first call of each gets exactly
// what asking would have got, and the server sees no more requests than without them.
#include "host/early_answers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/build_config.hpp"
#include "common/release_check.hpp"
#include "common/release_manifest.hpp"
#include "host/command_table.hpp"
#include "install/install_folder.hpp"
#include "install/settings.hpp"
#include "support/https_server.hpp"
#include "support/quick_http.hpp"
#include "support/recording_app.hpp"
#include "support/release_signer.hpp"
#include "support/temp_dir.hpp"

namespace murvek {
namespace {

using namespace std::chrono_literals;
using host::CommandTable;
using host::Reply;
using test::Response;
using test::text_response;

constexpr const char* kGame = "/downloads/version.txt";
constexpr const char* kLauncher = "/downloads/launcher-version.txt";
constexpr const char* kManifest = "/downloads/release.json";
constexpr const char* kSignature = "/downloads/release.json.sig";
const char* const kChecks[] = {"check_for_updates", "check_launcher_update"};

class EarlyAnswersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::trust_test_ca(env_, server_);
    save_settings(app_.handle(), Settings{"/games/murvek", "1.4.0"});
  }

  std::string base() const { return server_.url("/downloads"); }

  static Reply call(const CommandTable& table, const std::string& name, const AppHandle& app) {
    return host::find_command(table, name)->body(app, nlohmann::json::object());
  }

  test::HttpsServer server_;
  test::ScopedEnv env_;
  test::TempDir data_;
  test::RecordingApp app_{data_.path()};
};

std::string shown(const Reply& r) { return (r.ok ? "ok " : "failed ") + r.value.dump(); }

// Each kind of answer, taken while the early request is still out and after it has ended.
TEST_F(EarlyAnswersTest, FirstCallGetsWhatAskingGets) {
  Response slow = text_response(200, "1.5.0");
  slow.head_delay = 3s;        // the quick limits give up after 1 s of silence
  test::HttpsServer stranger;  // its CA is not trusted here
  struct Kind {
    const char* name;
    Response game, launcher;
    std::string base;
    bool ok;
    const char* contains;  // in both answers
  };
  const Kind kinds[] = {
      {"update", text_response(200, "1.5.0\n"), text_response(200, "9.9.9\n"), base(), true,
       "\"update_available\":true"},
      {"none", text_response(200, "1.4.0\n"), text_response(200, LAUNCHER_VERSION), base(), true,
       "\"update_available\":false"},
      {"not found", text_response(404, "Not Found"), text_response(404, "Not Found"), base(), false,
       "404 Not Found"},
      {"time-out", slow, slow, base(), false, "fehlgeschlagen: "},
      {"untrusted certificate", {}, {}, stranger.url("/downloads"), false, "SSL certificate"},
  };
  for (const Kind& k : kinds) {
    for (const bool in_flight : {true, false}) {
      SCOPED_TRACE(std::string(k.name) + (in_flight ? ", still out" : ", already there"));
      for (test::HttpsServer* s : {&server_, &stranger}) {
        s->serve(kGame, k.game);
        s->serve(kLauncher, k.launcher);
      }
      const CommandTable asking = host::launcher_commands(k.base, {}, test::quick_http());
      CommandTable early = host::launcher_commands(k.base, {}, test::quick_http());
      host::start_early_answers(early, app_.handle());
      if (!in_flight) std::this_thread::sleep_for(300ms);

      for (const char* check : kChecks) {
        SCOPED_TRACE(check);
        const Reply taken = call(early, check, app_.handle());
        const Reply asked = call(asking, check, app_.handle());
        EXPECT_EQ(shown(taken), shown(asked));
        EXPECT_EQ(taken.ok, k.ok);
        EXPECT_NE(shown(taken).find(k.contains), std::string::npos) << shown(taken);
      }
    }
  }
}

// One request per version file for a start whose page asks once; every later call asks again.
TEST_F(EarlyAnswersTest, OnlyTheFirstCallTakesTheEarlyAnswer) {
  server_.serve(kGame, text_response(200, "1.5.0"));
  server_.serve(kLauncher, text_response(200, "9.9.9"));
  CommandTable table = host::launcher_commands(base());
  host::start_early_answers(table, app_.handle());

  EXPECT_EQ(call(table, "check_for_updates", app_.handle()).value["latest_version"], "1.5.0");
  EXPECT_EQ(call(table, "check_launcher_update", app_.handle()).value["latest_version"], "9.9.9");
  EXPECT_EQ(server_.request_count(kGame), 1);
  EXPECT_EQ(server_.request_count(kLauncher), 1);

  server_.serve(kGame, text_response(200, "1.6.0"));
  server_.serve(kLauncher, text_response(200, "9.9.10"));
  EXPECT_EQ(call(table, "check_for_updates", app_.handle()).value["latest_version"], "1.6.0");
  EXPECT_EQ(call(table, "check_launcher_update", app_.handle()).value["latest_version"], "9.9.10");
  EXPECT_EQ(server_.request_count(kGame), 2);
  EXPECT_EQ(server_.request_count(kLauncher), 2);
}

// With keys both checks read release.json: a start fetches and verifies it and its signature
// once for the two of them. A later call asks again, and so does a call outside the start.
TEST_F(EarlyAnswersTest, AKeyedStartFetchesTheSignedManifestOnce) {
  const test::ReleaseSigner signer;
  ReleaseManifest m;
  m.sequence = 3;
  m.expires = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count() +
              3600;
  m.key_id = signer.key().id;
  m.game = {"1.5.0", {"MurvekLite_linux.zip", 1, std::string(64, '0')}, {}};
  m.launcher = {"9.9.9", {"MurvekLauncher_linux.AppImage", 1, std::string(64, '0')}};
  const std::string manifest = write_manifest(m);
  Response slow = text_response(200, manifest, "application/json");
  slow.head_delay = 200ms;  // both checks are out before it arrives
  server_.serve(kManifest, slow);
  server_.serve(kSignature, text_response(200, signer.sign(manifest)));
  const ReleaseTrust trust{true, {signer.key()}, std::nullopt, {}};
  CommandTable table = host::launcher_commands(base(), trust);
  host::start_early_answers(table, app_.handle());

  EXPECT_EQ(call(table, "check_for_updates", app_.handle()).value["latest_version"], "1.5.0");
  EXPECT_EQ(call(table, "check_launcher_update", app_.handle()).value["latest_version"], "9.9.9");
  EXPECT_EQ(server_.request_count(kManifest), 1);
  EXPECT_EQ(server_.request_count(kSignature), 1);
  EXPECT_EQ(server_.request_count(kGame) + server_.request_count(kLauncher), 0);
  EXPECT_EQ(read_sequence_floor(data_.path()), 3u);

  EXPECT_EQ(call(table, "check_launcher_update", app_.handle()).value["latest_version"], "9.9.9");
  EXPECT_EQ(server_.request_count(kManifest), 2);
  EXPECT_EQ(server_.request_count(kSignature), 2);
}

// Two first calls at once: one takes the early answer, the other asks for itself.
TEST_F(EarlyAnswersTest, CallsSideBySideShareNothingButTheFirst) {
  Response slow = text_response(200, "1.5.0");
  slow.head_delay = 300ms;
  server_.serve(kGame, slow);
  CommandTable table = host::launcher_commands(base());
  host::start_early_answers(table, app_.handle());
  Reply a, b;
  std::thread other([&] { a = call(table, "check_for_updates", app_.handle()); });
  b = call(table, "check_for_updates", app_.handle());
  other.join();
  EXPECT_EQ(shown(a), shown(b));
  EXPECT_EQ(server_.request_count(kGame), 2);
}

// An answer that no longer fits is not handed out: a call after the window, or a game check
// whose recorded version changed since the start, asks the server.
TEST_F(EarlyAnswersTest, LateOrChangedCallsAsk) {
  server_.serve(kGame, text_response(200, "1.5.0"));
  server_.serve(kLauncher, text_response(200, "9.9.9"));

  CommandTable late = host::launcher_commands(base());
  host::start_early_answers(late, app_.handle(), 200ms);
  std::this_thread::sleep_for(400ms);
  server_.serve(kLauncher, text_response(200, "9.9.10"));
  EXPECT_EQ(call(late, "check_launcher_update", app_.handle()).value["latest_version"], "9.9.10");
  EXPECT_EQ(server_.request_count(kLauncher), 2);

  CommandTable changed = host::launcher_commands(base());
  host::start_early_answers(changed, app_.handle());
  std::this_thread::sleep_for(300ms);
  save_settings(app_.handle(), Settings{"/games/murvek", "1.5.0"});
  const Reply r = call(changed, "check_for_updates", app_.handle());
  EXPECT_EQ(r.value["current_version"], "1.5.0");
  EXPECT_EQ(r.value["update_available"], false);
  EXPECT_EQ(server_.request_count(kGame), 3);  // the late table's early one, two here

  // A folder marked incomplete since the start: the repair is offered as asking would.
  const test::TempDir game;
  save_settings(app_.handle(), Settings{game.path().string(), "1.5.0"});
  CommandTable marked = host::launcher_commands(base());
  host::start_early_answers(marked, app_.handle());
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(mark_incomplete(game.path()).ok());
  const Reply repair = call(marked, "check_for_updates", app_.handle());
  EXPECT_EQ(repair.value["update_available"], true);
  EXPECT_EQ(server_.request_count(kGame), 5);
}

}  // namespace
}  // namespace murvek
