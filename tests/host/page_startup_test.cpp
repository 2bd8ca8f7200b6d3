// Start-up: which state the page settles in, the order of its first calls, the version line and
// the launcher self-update check.

#include "host/page_fixture.hpp"

namespace murvek::test {
namespace {

// One start of the page: what the two checks answer and what must be on screen afterwards.
// `update_checks` is the expected number of check_for_updates calls, which is 0 whenever the page
// ends up offering the installation.
struct StartCase {
  std::string name;
  Reply installed;  // check_game_installed
  Reply updates;    // check_for_updates
  BottomBar bar;
  std::string card_version;
  int update_checks;
};

class StartStateTest : public PageTest, public ::testing::WithParamInterface<StartCase> {};

// The answers are set before open() because the page asks for them by itself while starting. The
// call count tells apart two ways to the same screen: an update check that was skipped and one
// whose answer was ignored.
TEST_P(StartStateTest, SettlesInTheStateTheChecksReport) {
  const StartCase& c = GetParam();
  fake.answer("check_game_installed", c.installed);
  fake.answer("check_for_updates", c.updates);
  PageHarness& page = open();

  expect_bar(page, c.bar);
  EXPECT_EQ(text_of(page, "card-version"), c.card_version);
  EXPECT_EQ(fake.calls("check_for_updates"), c.update_checks);
  // The two locked cards have no version of their own, so the installed version must appear on the
  // first card only.
  EXPECT_EQ(page.eval("return [...document.querySelectorAll('.game-card.locked .card-version')]"
                      ".map(e => e.textContent);"),
            json({"TBA", "TBA"}));
  snapshot(page, "start_" + c.name);
}

const std::string kPath = "/home/user/Spiele/Lite";

INSTANTIATE_TEST_SUITE_P(
    Page, StartStateTest,
    ::testing::Values(
        StartCase{"nothing_installed", Reply::success(install_status(false, nullptr, nullptr)),
                  Reply::success(update_info(false, "0.0.0", "1.4.0")), kOffersInstall,
                  "v0.0.0 Alpha", 0},
        StartCase{"installed", Reply::success(install_status(true, kPath, "1.4.0")),
                  Reply::success(update_info(false, "1.4.0", "1.4.0")), kReadyToPlay,
                  "v1.4.0 Alpha", 1},
        StartCase{"update_available", Reply::success(install_status(true, kPath, "1.4.0")),
                  Reply::success(update_info(true, "1.4.0", "1.5.0")), kOffersUpdate,
                  "v1.4.0 Alpha", 1},
        StartCase{"install_check_fails", Reply::failure("Einstellungen unlesbar"),
                  Reply::success(update_info(true, "1.4.0", "1.5.0")), kOffersInstall,
                  "v0.0.0 Alpha", 0},
        StartCase{"update_check_fails", Reply::success(install_status(true, kPath, "1.4.0")),
                  Reply::failure("Netzwerkfehler: Verbindung abgelehnt"), kReadyToPlay,
                  "v1.4.0 Alpha", 1},
        StartCase{"installed_without_version", Reply::success(install_status(true, kPath, nullptr)),
                  Reply::success(update_info(false, "0.0.0", "0.0.0")), kReadyToPlay,
                  "v0.0.0 Alpha", 1},
        StartCase{"installed_with_empty_path", Reply::success(install_status(true, "", "1.4.0")),
                  Reply::success(update_info(true, "1.4.0", "1.5.0")), kOffersInstall,
                  "v0.0.0 Alpha", 0}),
    [](const auto& info) { return info.param.name; });

// While the install check is still out, the page shows its initial screen, has already started
// the self-update check and already listens to all four events.
TEST_F(PageTest, InstallCheckRunsAfterSubscribingAndAlongsideTheSelfUpdateCheck) {
  fake.hold("check_game_installed");
  fake.hold("check_launcher_update");
  async_commands = {"check_game_installed"};
  PageHarness& page = open();
  // Both checks run on workers of their own, so either may reach the log first.
  ASSERT_TRUE(pump_until(page, [&] {
    return fake.calls("check_game_installed") == 1 && fake.calls("check_launcher_update") == 1;
  }));

  // The screen waits for the answers only a moment, then shows that it is still checking.
  EXPECT_TRUE(page.wait_for("!document.getElementById('app').hidden", 1000ms));
  EXPECT_EQ(text_of(page, "action-btn"), "LADEN...");
  EXPECT_EQ(class_of(page, "action-btn"), "play-btn");
  EXPECT_EQ(
      page.eval("return document.getElementById('action-btn').getAttribute('aria-disabled');"),
      "true");
  EXPECT_EQ(text_of(page, "status-text"), "Wird geprüft...");
  EXPECT_EQ(class_of(page, "status-dot"), "status-dot");
  EXPECT_EQ(text_of(page, "version-info"), "Launcher — Korrin Games");
  snapshot(page, "start_checking");

  // Until the first state is known a click does nothing: no chooser, no install.
  click(page, "action-btn");
  page.pump(300ms);
  EXPECT_EQ(page.folder_chooser_calls(), 0);
  EXPECT_EQ(fake.calls("get_default_install_path"), 0);
  EXPECT_EQ(text_of(page, "action-btn"), "LADEN...");

  json progress = {{"downloaded", 52428800}, {"total", 104857600}, {"speed_mbps", 12.34}};
  page.emit("download-progress", progress);
  EXPECT_TRUE(wait_text(page, "progress-text", "50%"));
  page.emit("download-status", "Wird entpackt...");
  EXPECT_TRUE(wait_text(page, "status-text", "Wird entpackt..."));
  page.emit("launcher-update-status", "Launcher wird geladen...");
  EXPECT_TRUE(wait_text(page, "status-text", "Launcher wird geladen..."));
  page.emit("download-complete", "1.0.0");
  expect_bar(page, kReadyToPlay);

  fake.release("check_game_installed", Reply::success(install_status(false, nullptr, nullptr)));
  expect_bar(page, kOffersInstall);
  EXPECT_EQ(
      page.eval("return document.getElementById('action-btn').getAttribute('aria-disabled');"),
      nullptr);
}

// Subscribing is a built-in call; in a window without the permission it fails, and the page
// stops there: initial screen, no install check.
TEST_F(PageTest, StopsOnTheInitialScreenWhenSubscribingFails) {
  // The label has to be set before open(), since the window is created with it and the permission
  // depends on it.
  window_label = "other";
  PageHarness& page = open();
  // A call that must not happen cannot be waited for, so the page gets a fixed second in which it
  // would have shown up. The app element must be visible all the same, so that the failure does
  // not leave an empty window.
  page.pump(1000ms);
  EXPECT_EQ(fake.calls("check_game_installed"), 0);
  EXPECT_EQ(fake.calls("check_launcher_update"), 0);
  EXPECT_EQ(page.eval("return document.getElementById('app').hidden;"), false);
  EXPECT_EQ(text_of(page, "action-btn"), "LADEN...");
  EXPECT_EQ(text_of(page, "status-text"), "Wird geprüft...");
  EXPECT_EQ(text_of(page, "version-info"), "Launcher — Korrin Games");
}

// `path` is the install path as the check reports it; `line` is the complete version line the page
// should make of it.
struct VersionLineCase {
  std::string name;
  std::string path;
  Reply launcher_version;
  std::string line;
};

class VersionLineTest : public PageTest, public ::testing::WithParamInterface<VersionLineCase> {};

// The self-update check fails here, so only the refresh on entering `installed` writes the line.
TEST_P(VersionLineTest, ShowsTheShortenedInstallPath) {
  const VersionLineCase& c = GetParam();
  fake.answer("check_launcher_update", Reply::failure("Netzwerkfehler"));
  fake.answer("check_game_installed", Reply::success(install_status(true, c.path, "1.0.0")));
  fake.answer("get_launcher_version", c.launcher_version);
  PageHarness& page = open();

  expect_bar(page, kReadyToPlay);
  EXPECT_TRUE(wait_text(page, "version-info", c.line)) << text_of(page, "version-info");
}

// The path is split at slashes and only its last three parts are kept. "/home/user/Spiele/Lite"
// has five, counting the empty one before the first slash, so it is cut and marked with "...";
// "/opt/Lite" has just three and stays whole. Backslashes separate as well and come out as
// slashes. If the launcher version cannot be read, only the version is left out and the path still
// appears.
INSTANTIATE_TEST_SUITE_P(
    Page, VersionLineTest,
    ::testing::Values(VersionLineCase{"five_parts", "/home/user/Spiele/Lite",
                                      Reply::success("0.1.2"),
                                      "Launcher v0.1.2 — ...user/Spiele/Lite"},
                      VersionLineCase{"three_parts", "/opt/Lite", Reply::success("0.1.2"),
                                      "Launcher v0.1.2 — /opt/Lite"},
                      VersionLineCase{"backslashes", "C:\\Spiele\\Games\\Lite",
                                      Reply::success("0.1.2"),
                                      "Launcher v0.1.2 — ...Spiele/Games/Lite"},
                      VersionLineCase{"no_launcher_version", "/home/user/Spiele/Lite",
                                      Reply::failure("kaputt"), "Launcher — ...user/Spiele/Lite"}),
    [](const auto& info) { return info.param.name; });

// With both calls held, the test can look at the page before, during and after the update;
// answered at once, the texts in between might be gone before they are read.
TEST_F(PageTest, SelfUpdateShowsItsProgressThenTheLauncherVersion) {
  fake.hold("check_launcher_update");
  fake.hold("update_launcher");
  PageHarness& page = open();
  // The install check does not wait for the self-update check.
  expect_bar(page, kOffersInstall);

  // The first version is the current one and the second the new one; the status line must name the
  // new one, 0.2.0.
  fake.release("check_launcher_update", Reply::success(update_info(true, "0.1.2", "0.2.0")));
  EXPECT_TRUE(wait_text(page, "status-text", "Launcher-Update v0.2.0 wird installiert..."));
  ASSERT_TRUE(pump_until(page, [&] { return fake.calls("update_launcher") == 1; }));
  snapshot(page, "self_update");
  page.emit("launcher-update-status", "Launcher-Update: 42%");
  EXPECT_TRUE(wait_text(page, "status-text", "Launcher-Update: 42%"));
  // The version line keeps its first text while the update runs. It changes only after
  // update_launcher succeeds, and then shows 0.1.2, not the 0.2.0 just fetched. No path follows
  // because no game is installed.
  EXPECT_EQ(text_of(page, "version-info"), "Launcher — Korrin Games");

  fake.release("update_launcher", Reply::success(nullptr));
  EXPECT_TRUE(wait_text(page, "version-info", "Launcher v0.1.2 — Korrin Games"));
  EXPECT_EQ(text_of(page, "action-btn"), "INSTALLIEREN");
}

// `updates` and `version_reads` are the expected numbers of update_launcher and
// get_launcher_version calls; `line` is the version line at the end.
struct SelfUpdateCase {
  std::string name;
  Reply check;
  Reply update;
  std::string line;
  int updates;
  int version_reads;
  std::string status = {};  // the status line once the update failed; empty: not looked at
};

class SelfUpdateEndTest : public PageTest, public ::testing::WithParamInterface<SelfUpdateCase> {};

// Any failure ends the check without a word; the state's own status text stays.
TEST_P(SelfUpdateEndTest, EndsQuietly) {
  const SelfUpdateCase& c = GetParam();
  fake.answer("check_launcher_update", c.check);
  fake.answer("update_launcher", c.update);
  PageHarness& page = open();

  expect_bar(page, kOffersInstall, false);
  // Waits until the calls are logged, not until the page has dealt with the answers. With
  // `updates` at 0, the first check alone satisfies it.
  ASSERT_TRUE(pump_until(page, [&] {
    return fake.calls("check_launcher_update") == 1 && fake.calls("update_launcher") == c.updates;
  }));
  EXPECT_TRUE(wait_text(page, "version-info", c.line));
  if (!c.status.empty()) {
    EXPECT_TRUE(wait_text(page, "status-text", c.status));
  }
  page.pump(300ms);  // time for a wrongly continued check to show
  // The same text was already seen above; reading it again after the pause catches a late
  // overwrite.
  EXPECT_EQ(text_of(page, "version-info"), c.line);
  EXPECT_EQ(fake.calls("get_launcher_version"), c.version_reads);
  EXPECT_EQ(text_of(page, "action-btn"), "INSTALLIEREN");
}

INSTANTIATE_TEST_SUITE_P(
    Page, SelfUpdateEndTest,
    ::testing::Values(
        SelfUpdateCase{"no_update", Reply::success(update_info(false, "0.1.2", "0.1.2")),
                       Reply::success(nullptr), "Launcher v0.1.2 — Korrin Games", 0, 1},
        SelfUpdateCase{"check_fails", Reply::failure("Netzwerkfehler"), Reply::success(nullptr),
                       "Launcher — Korrin Games", 0, 0},
        SelfUpdateCase{"update_fails", Reply::success(update_info(true, "0.1.2", "0.2.0")),
                       Reply::failure("Server-Fehler: 404 Not Found"), "Launcher — Korrin Games", 1,
                       0, "Spiel nicht installiert"}),
    [](const auto& info) { return info.param.name; });

// A self-update that fails after it has shown its progress: its last text gives way to the
// state's own, and no failure is ever shown (the server's launcher file may be missing at every
// start).
TEST_F(PageTest, FailedSelfUpdateTakesBackItsProgressText) {
  fake.answer("check_game_installed", Reply::success(install_status(true, "/opt/Lite", "1.0.0")));
  fake.hold("update_launcher");
  fake.answer("check_launcher_update", Reply::success(update_info(true, "0.1.2", "0.2.0")));
  PageHarness& page = open();
  page.eval(
      "window.__shown = [];"
      "new MutationObserver(() => window.__shown.push("
      "document.getElementById('status-text').textContent))"
      ".observe(document.getElementById('status-text'), {childList: true, characterData: true,"
      " subtree: true}); return null;");
  ASSERT_TRUE(pump_until(page, [&] { return fake.calls("update_launcher") == 1; }));
  expect_bar(page, kReadyToPlay, false);
  page.emit("launcher-update-status", "Launcher-Update: 40%  (1.0 MB/s)");
  ASSERT_TRUE(wait_text(page, "status-text", "Launcher-Update: 40%  (1.0 MB/s)"));

  fake.release("update_launcher", Reply::failure("Server-Fehler: 404 Not Found"));
  EXPECT_TRUE(wait_text(page, "status-text", "Spiel bereit"));
  page.pump(300ms);
  EXPECT_EQ(text_of(page, "status-text"), "Spiel bereit");
  for (const auto& shown : page.eval("return window.__shown;"))
    EXPECT_EQ(shown.get<std::string>().find("Fehler"), std::string::npos) << shown;
  expect_bar(page, kReadyToPlay);
}

}  // namespace
}  // namespace murvek::test
