// What a page that comes back during an install learns: the install's last progress and status,
// then its outcome; the events still reach the page unchanged.

#include "host/install_tracker.hpp"

#include <gtest/gtest.h>

#include "host/command_table.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"

namespace murvek::host {
namespace {

using nlohmann::json;
using test::RecordingApp;
using test::TempDir;

const json kProgress = {{"downloaded", 100}, {"total", 400}, {"speed_mbps", 2.5}};

TEST(InstallTracker, KeepsTheLastEventsAndTheOutcomeOfTheLatestInstall) {
  RecordingApp app;
  auto tracker = std::make_shared<InstallTracker>();
  EXPECT_TRUE(tracker->state().is_null());

  auto [first, followed] = tracker->begin(app.handle(), "/games/a");
  EXPECT_EQ(json(tracker->state()), json({{"install_path", "/games/a"},
                                          {"running", true},
                                          {"progress", nullptr},
                                          {"status", nullptr},
                                          {"version", nullptr},
                                          {"error", nullptr}}));
  followed.emit("download-status", "Prüfe...");
  followed.emit("download-progress", kProgress);
  EXPECT_EQ(tracker->state()["status"], nullptr) << "progress replaces an older status text";
  followed.emit("download-status", "Wird entpackt...");
  followed.emit("launcher-update-status", "nicht von dieser Installation");
  EXPECT_EQ(json(tracker->state()["progress"]), kProgress);
  EXPECT_EQ(tracker->state()["status"], "Wird entpackt...");
  ASSERT_EQ(app.events().size(), 4u);
  EXPECT_EQ(app.events()[1].payload_json, kProgress.dump());

  tracker->end(first, Result<std::string>(fail("Download-Fehler: weg")));
  EXPECT_EQ(tracker->state()["running"], false);
  EXPECT_EQ(tracker->state()["error"], "Download-Fehler: weg");
  EXPECT_EQ(tracker->state()["version"], nullptr);

  // Two at once: the newer one shows; refused at once, it leaves the running one showing, whose
  // own events went on meanwhile; the last to end is the outcome.
  auto [second, again] = tracker->begin(app.handle(), "/games/b");
  auto [third, refused] = tracker->begin(app.handle(), "/games/c");
  EXPECT_EQ(tracker->state()["install_path"], "/games/c");
  again.emit("download-status", "Wird entpackt...");
  tracker->end(third, Result<std::string>(fail("Installation läuft bereits in diesem Ordner")));
  EXPECT_EQ(tracker->state()["install_path"], "/games/b");
  EXPECT_EQ(tracker->state()["running"], true);
  EXPECT_EQ(tracker->state()["status"], "Wird entpackt...");
  followed.emit("download-status", "zu spät");  // the first one has ended: nothing changes
  tracker->end(first, Result<std::string>(std::string("9.9")));
  tracker->end(second, Result<std::string>(std::string("1.2.0")));
  EXPECT_EQ(tracker->state()["install_path"], "/games/b");
  EXPECT_EQ(tracker->state()["running"], false);
  EXPECT_EQ(tracker->state()["version"], "1.2.0");
  EXPECT_EQ(tracker->state()["error"], nullptr);
}

// The real rows: the page's question answers what the install command did.
TEST(InstallTracker, TheInstallStateRowAnswersTheInstallRowsOutcome) {
  TempDir tmp;
  RecordingApp app{tmp / "data"};
  const CommandTable table = launcher_commands("https://127.0.0.1:9/downloads");
  const CommandSpec* install = find_command(table, "download_and_install");
  const CommandSpec* state = find_command(table, "get_install_state");
  ASSERT_TRUE(install && state);
  EXPECT_EQ(state->kind, CommandKind::Sync);
  EXPECT_TRUE(state->body(app.handle(), json::object()).value.is_null());

  const std::string folder = (tmp / "game").string();
  Reply failed = install->body(app.handle(), {{"installPath", folder}});
  ASSERT_FALSE(failed.ok);
  Reply answer = state->body(app.handle(), json::object());
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value["install_path"], folder);
  EXPECT_EQ(answer.value["running"], false);
  EXPECT_EQ(answer.value["error"], failed.value);
}

}  // namespace
}  // namespace murvek::host
