// The action button's flows: install into a chosen folder, update, launch, and their failures;
// the progress display.

#include "host/page_fixture.hpp"

namespace murvek::test {
namespace {

// The page shows this 22-character path shortened, as "..." and its last 16 characters, so a
// change here also changes the version-info text expected below.
const std::string kFolder = "/home/user/Spiele/Lite";

// Downloaded and total are byte counts, which the page turns into megabytes; the speed is already
// in MB/s and is shown as sent, rounded to one decimal.
json progress(double downloaded, double total, double speed) {
  return {{"downloaded", downloaded}, {"total", total}, {"speed_mbps", speed}};
}

// Reads the computed style, so the answer counts whether the display comes from the stylesheet or
// from a script.
std::string progress_display(PageHarness& page) {
  return page
      .eval(
          "return getComputedStyle(document.getElementById('progress-container'))"
          ".display;")
      .get<std::string>();
}

// Reads the inline width that the page sets, such as "30%". A computed width would come back in
// pixels and could be caught in the middle of the fill's transition.
std::string fill_width(PageHarness& page) {
  return page.eval("return document.getElementById('progress-fill').style.width;")
      .get<std::string>();
}

TEST_F(PageTest, InstallsIntoTheChosenFolder) {
  // With the reply held back, the page stays in its downloading state until the release below, so
  // everything in between can be checked without a race.
  fake.hold("download_and_install");
  folder_choice = kFolder;
  PageHarness& page = open();
  expect_bar(page, kOffersInstall);
  ASSERT_TRUE(wait_text(page, "version-info", "Launcher v0.1.2 — Korrin Games"));

  click(page, "action-btn");
  expect_bar(page, kDownloading);
  EXPECT_EQ(page.folder_chooser_calls(), 1);
  EXPECT_EQ(page.last_chooser_options(),
            json({{"directory", true},
                  {"multiple", false},
                  {"title", "Installationsort wählen"},
                  {"defaultPath", "/home/user/Dokumente/Murvek Games/MurvekLite"}}));
  EXPECT_EQ(progress_display(page), "flex");
  EXPECT_EQ(fill_width(page), "0%");
  EXPECT_EQ(text_of(page, "progress-text"), "0%");
  // The bar can change before the command arrives, so the main loop runs until the call is
  // counted; only then is there a first entry in args_of to index.
  ASSERT_TRUE(pump_until(page, [&] { return fake.calls("download_and_install") == 1; }));
  // The chosen folder differs from the chooser's defaultPath, so this shows that the choice is
  // sent and not the default.
  EXPECT_EQ(fake.args_of("download_and_install")[0], json({{"installPath", kFolder}}));

  // A megabyte is 1,000,000 bytes here: 31457280 becomes 31.5 and 104857600 becomes 104.9, while
  // their ratio is exactly 30%.
  page.emit("download-progress", progress(31457280, 104857600, 8.0));
  EXPECT_TRUE(wait_text(page, "status-text", "31.5 / 104.9 MB — 8.0 MB/s"));
  EXPECT_EQ(text_of(page, "progress-text"), "30%");
  snapshot(page, "downloading");

  // The running download owns the button.
  click(page, "action-btn");
  // Gives a wrongly started second install time to show up; checked straight after the click, the
  // counts could pass too early.
  page.pump(200ms);
  EXPECT_EQ(fake.calls("download_and_install"), 1);
  EXPECT_EQ(page.folder_chooser_calls(), 1);

  page.emit("download-status", "Wird entpackt...");
  EXPECT_TRUE(wait_text(page, "status-text", "Wird entpackt..."));

  fake.release("download_and_install", Reply::success("1.2.0"));
  expect_bar(page, kReadyToPlay);
  EXPECT_EQ(text_of(page, "card-version"), "v1.2.0 Alpha");
  EXPECT_EQ(progress_display(page), "none");
  EXPECT_TRUE(wait_text(page, "version-info", "Launcher v0.1.2 — ...user/Spiele/Lite"));
  snapshot(page, "installed");
}

// chooser_calls tells the two ways out apart: a cancelled chooser was opened once, while a failed
// default path lookup ends the flow before the chooser opens.
struct NoFolderCase {
  std::string name;
  Reply default_path;
  int chooser_calls;
};

class NoFolderTest : public PageTest, public ::testing::WithParamInterface<NoFolderCase> {};

TEST_P(NoFolderTest, LeavesThePageAsItWas) {
  const NoFolderCase& c = GetParam();
  fake.answer("get_default_install_path", c.default_path);
  PageHarness& page = open();
  expect_bar(page, kOffersInstall);

  click(page, "action-btn");
  // The bar looks the same before and after this flow, so the lookup call is the sign that the
  // click was handled. The pause after it leaves time for a chooser or an install to follow.
  ASSERT_TRUE(pump_until(page, [&] { return fake.calls("get_default_install_path") == 1; }));
  page.pump(300ms);
  EXPECT_EQ(page.folder_chooser_calls(), c.chooser_calls);
  EXPECT_EQ(fake.calls("download_and_install"), 0);
  expect_bar(page, kOffersInstall);
}

INSTANTIATE_TEST_SUITE_P(
    Page, NoFolderTest,
    ::testing::Values(NoFolderCase{"chooser_cancelled", Reply::success("/home/user/Dokumente"), 1},
                      NoFolderCase{"no_default_path", Reply::failure("kaputt"), 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(PageTest, FailedInstallOffersARetryIntoTheSameFolder) {
  const std::string message = "Download-Fehler: Verbindung abgebrochen";
  fake.answer("download_and_install", Reply::failure(message));
  folder_choice = kFolder;
  PageHarness& page = open();
  expect_bar(page, kOffersInstall);
  capture_console_errors(page);

  click(page, "action-btn");
  // After a failure the button offers an update even though nothing was installed. The status line
  // holds the failure message, which is checked separately.
  expect_bar(page, kOffersUpdate, false);
  EXPECT_TRUE(wait_text(page, "status-text", "Fehler: " + message));
  EXPECT_EQ(console_errors(page), json::array({json::array({"Install failed:", message})}));
  snapshot(page, "install_failed");

  fake.answer("download_and_install", Reply::success("1.2.0"));
  click(page, "action-btn");
  expect_bar(page, kReadyToPlay);
  EXPECT_EQ(text_of(page, "card-version"), "v1.2.0 Alpha");
  // The counts cover both clicks, so one chooser call and one path lookup mean that the retry
  // reused the folder from the first attempt.
  EXPECT_EQ(page.folder_chooser_calls(), 1);
  EXPECT_EQ(fake.calls("get_default_install_path"), 1);
  const auto installs = fake.args_of("download_and_install");
  ASSERT_EQ(installs.size(), 2u);
  EXPECT_EQ(installs[1], json({{"installPath", kFolder}}));
}

// The pipeline sends download-complete before its reply; the page is ready at once.
TEST_F(PageTest, DownloadCompleteEventFinishesBeforeTheReply) {
  fake.before("download_and_install", [](const AppHandle& app, const json&) {
    app.emit("download-progress", progress(1000000, 1000000, 3.0));
    app.emit("download-complete", "1.2.0");
  });
  // The reply stays held after the events above have gone out, so the ready state that follows can
  // only come from download-complete.
  fake.hold("download_and_install");
  folder_choice = kFolder;
  PageHarness& page = open();
  expect_bar(page, kOffersInstall);

  click(page, "action-btn");
  expect_bar(page, kReadyToPlay);
  EXPECT_EQ(fake.calls("download_and_install"), 1);
  // The event carries "1.2.0", yet the card keeps its old version until the command's reply
  // arrives.
  EXPECT_EQ(text_of(page, "card-version"), "v0.0.0 Alpha");

  fake.release("download_and_install", Reply::success("1.2.0"));
  EXPECT_TRUE(wait_text(page, "card-version", "v1.2.0 Alpha"));
  expect_bar(page, kReadyToPlay);
}

TEST_F(PageTest, UpdateInstallsIntoTheRecordedFolderWithoutAsking) {
  fake.answer("check_game_installed",
              Reply::success(install_status(true, "/srv/spiele/Lite", "1.4.0")));
  fake.answer("check_for_updates", Reply::success(update_info(true, "1.4.0", "1.5.0")));
  fake.answer("download_and_install", Reply::success("1.5.0"));
  // Differs from the recorded folder, so an install that wrongly asked for one would show up in
  // installPath too.
  folder_choice = kFolder;
  PageHarness& page = open();
  expect_bar(page, kOffersUpdate);

  click(page, "action-btn");
  expect_bar(page, kReadyToPlay);
  EXPECT_EQ(text_of(page, "card-version"), "v1.5.0 Alpha");
  const auto installs = fake.args_of("download_and_install");
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0], json({{"installPath", "/srv/spiele/Lite"}}));
  EXPECT_EQ(page.folder_chooser_calls(), 0);
  EXPECT_EQ(fake.calls("get_default_install_path"), 0);
}

class PageLaunchTest : public PageTest {
 protected:
  // Waits for the ready state before returning, so that the next click launches the game, and
  // captures console errors from before that click. Other command answers, such as a failing
  // launch_game, are set before the call.
  PageHarness& open_installed() {
    fake.answer("check_game_installed", Reply::success(install_status(true, kFolder, "1.4.0")));
    PageHarness& page = open();
    expect_bar(page, kReadyToPlay);
    capture_console_errors(page);
    return page;
  }
};

TEST_F(PageLaunchTest, ReturnsToReadyThreeSecondsAfterLaunching) {
  PageHarness& page = open_installed();
  click(page, "action-btn");
  expect_bar(page, kStarting);
  EXPECT_EQ(fake.calls("launch_game"), 1);
  snapshot(page, "launching");

  click(page, "action-btn");
  // One second stays inside the three-second window, so the second click meets a button that is
  // still starting and must not launch again.
  page.pump(1000ms);
  EXPECT_EQ(fake.calls("launch_game"), 1);
  EXPECT_EQ(text_of(page, "action-btn"), "STARTET...");
  expect_bar(page, kReadyToPlay);
  EXPECT_EQ(console_errors(page), json::array());
}

TEST_F(PageLaunchTest, ShowsTheFailureForThreeSeconds) {
  const std::string message =
      "Spiel starten fehlgeschlagen: No such file or directory (os error 2)";
  fake.answer("launch_game", Reply::failure(message));
  PageHarness& page = open_installed();

  click(page, "action-btn");
  ASSERT_TRUE(wait_text(page, "status-text", "Start fehlgeschlagen: " + message));
  // A failed launch keeps the button in its starting state for the three seconds, which is why the
  // click below does nothing.
  expect_bar(page, kStarting, false);
  EXPECT_EQ(console_errors(page), json::array({json::array({"Launch failed:", message})}));
  snapshot(page, "launch_failed");

  click(page, "action-btn");
  page.pump(1000ms);  // well inside the three seconds
  EXPECT_EQ(fake.calls("launch_game"), 1);
  EXPECT_EQ(text_of(page, "status-text"), "Start fehlgeschlagen: " + message);

  // About two of the three seconds remain, and the timeout leaves room for a slow machine.
  EXPECT_TRUE(wait_text(page, "status-text", "Spiel bereit", 5000ms));
  expect_bar(page, kReadyToPlay);
}

// A game that ends at once with a failure is reported, whether the report comes before the
// launch call's answer (sent from the command's thread) or after it; the report stays past the
// three seconds until the next click, and one that comes after the window changes nothing.
TEST_F(PageLaunchTest, AGameThatEndsAtOnceIsReportedUntilTheNextClick) {
  const std::string ended = "Spiel wurde sofort beendet (Status 127)";
  // Applies to the first round only: the loop replaces this hook with an empty one, so the report
  // in the second round comes solely from the test's own emit.
  fake.before("launch_game",
              [&](const AppHandle& app, const json&) { app.emit("game-start-failed", ended); });
  PageHarness& page = open_installed();
  for (bool before_answer : {true, false}) {
    SCOPED_TRACE(before_answer ? "reported before the answer" : "reported after the answer");
    click(page, "action-btn");
    if (!before_answer) {
      expect_bar(page, kStarting);
      // Lets the launch call's answer reach the page first, which is the order this round is
      // about.
      page.pump(300ms);
      page.emit("game-start-failed", ended);
    }
    ASSERT_TRUE(wait_text(page, "status-text", "Fehler: " + ended));
    expect_bar(page, kReadyToPlay, false);
    // Outlasts the three seconds, so a timer left running from the launch would have replaced the
    // report by now.
    page.pump(3500ms);
    EXPECT_EQ(text_of(page, "status-text"), "Fehler: " + ended);
    EXPECT_EQ(text_of(page, "action-btn"), "SPIELEN");
    fake.before("launch_game", [](const AppHandle&, const json&) {});
  }

  click(page, "action-btn");
  expect_bar(page, kStarting);
  expect_bar(page, kReadyToPlay);
  page.emit("game-start-failed", "Spiel wurde sofort beendet (Status 1)");
  page.pump(300ms);
  EXPECT_EQ(text_of(page, "status-text"), "Spiel bereit");
  // Two rounds and the final click; the second round's click also shows that a report on display
  // does not block a new launch.
  EXPECT_EQ(fake.calls("launch_game"), 3);
  EXPECT_EQ(console_errors(page), json::array());
}

// The percent string serves twice, as the progress text and as the width of the fill.
struct ProgressCase {
  double downloaded, total, speed;
  std::string percent, status;
};

// Progress applies in any state; percent rounds halves up, is 0 for an unknown total and is not
// clamped at 100.
TEST_F(PageTest, ProgressShowsPercentAndMegabytes) {
  PageHarness& page = open();
  expect_bar(page, kOffersInstall);
  // 5000000 of 8000000 is 62.5% and gives 63%, 1 of 200 is 0.5% and gives 1%, and 1049 of 100000
  // is 1.049% and stays at 1%.
  const std::vector<ProgressCase> cases = {
      {52428800, 104857600, 12.34, "50%", "52.4 / 104.9 MB — 12.3 MB/s"},
      {0, 0, 0, "0%", "0.0 / 0.0 MB — 0.0 MB/s"},
      {3000000, 0, 1.5, "0%", "3.0 / 0.0 MB — 1.5 MB/s"},
      {1, 200, 2, "1%", "0.0 / 0.0 MB — 2.0 MB/s"},
      {5000000, 8000000, 2.25, "63%", "5.0 / 8.0 MB — 2.3 MB/s"},
      {1049, 100000, 4, "1%", "0.0 / 0.1 MB — 4.0 MB/s"},
      {150000000, 100000000, 99.96, "150%", "150.0 / 100.0 MB — 100.0 MB/s"},
  };
  for (const ProgressCase& c : cases) {
    page.emit("download-progress", progress(c.downloaded, c.total, c.speed));
    // Each status text must differ from the one before it; otherwise the wait would end at once
    // and the checks below could read the previous case's percent.
    ASSERT_TRUE(wait_text(page, "status-text", c.status)) << text_of(page, "status-text");
    EXPECT_EQ(text_of(page, "progress-text"), c.percent) << c.status;
    EXPECT_EQ(fill_width(page), c.percent) << c.status;
  }
}

}  // namespace
}  // namespace murvek::test
