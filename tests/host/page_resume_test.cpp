// A page loaded again while an install runs (a reload, a restarted web process): it shows where
// the install stands, keeps the button to it, and shows how it ended.

#include "host/page_fixture.hpp"

namespace murvek::test {
namespace {

const std::string kFolder = "/home/user/Spiele/Lite";

ordered_json install_state(bool running, json progress, json status, json version, json error) {
  ordered_json s;
  s["install_path"] = kFolder;
  s["running"] = running;
  s["progress"] = progress;
  s["status"] = status;
  s["version"] = version;
  s["error"] = error;
  return s;
}

const json kHalfway = {{"downloaded", 52428800}, {"total", 104857600}, {"speed_mbps", 12.34}};

struct ResumeCase {
  std::string name;
  Reply installed;    // check_game_installed
  json progress;      // the running install's last progress
  json status;        // and its status text after it
  std::string shown;  // what the status line shows while it runs
  std::string percent;
  Reply outcome;  // a version, or the failure message
  BottomBar bar;
  std::string card;
};

class ResumeTest : public PageTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(ResumeTest, FollowsTheRunningInstallToItsEnd) {
  const ResumeCase& c = GetParam();
  fake.answer("check_game_installed", c.installed);
  fake.answer("get_install_state",
              Reply::success(install_state(true, c.progress, c.status, nullptr, nullptr)));
  PageHarness& page = open();
  capture_console_errors(page);

  expect_bar(page, kDownloading, false);
  EXPECT_TRUE(wait_text(page, "status-text", c.shown)) << text_of(page, "status-text");
  EXPECT_EQ(text_of(page, "progress-text"), c.percent);
  EXPECT_EQ(page.eval("return document.getElementById('action-btn').getAttribute("
                      "'aria-disabled');"),
            "true");
  click(page, "action-btn");
  page.pump(600ms);  // a few questions go by
  EXPECT_EQ(fake.calls("download_and_install"), 0);
  EXPECT_EQ(page.folder_chooser_calls(), 0);
  EXPECT_GE(fake.calls("get_install_state"), 2);
  EXPECT_EQ(fake.calls("check_for_updates"), 0);
  EXPECT_EQ(text_of(page, "action-btn"), "LÄDT...");

  const bool ok = c.outcome.ok;
  const std::string text = c.outcome.value.get<std::string>();
  fake.answer("get_install_state",
              Reply::success(install_state(false, c.progress, c.status, ok ? json(text) : json(),
                                           ok ? json() : json(text))));
  expect_bar(page, c.bar, ok);
  EXPECT_EQ(text_of(page, "card-version"), c.card);
  if (!ok) {
    EXPECT_TRUE(wait_text(page, "status-text", "Fehler: " + text));
    EXPECT_EQ(console_errors(page), json::array({json::array({"Install failed:", text})}));
  } else {
    EXPECT_TRUE(wait_text(page, "version-info", "Launcher v0.1.2 — ...user/Spiele/Lite"));
  }
  // Asking stops with the end.
  const int asked = fake.calls("get_install_state");
  page.pump(600ms);
  EXPECT_EQ(fake.calls("get_install_state"), asked);
}

INSTANTIATE_TEST_SUITE_P(
    Page, ResumeTest,
    ::testing::Values(ResumeCase{"first_install_succeeds",
                                 Reply::success(install_status(false, kFolder, nullptr)), kHalfway,
                                 nullptr, "52.4 / 104.9 MB — 12.3 MB/s", "50%",
                                 Reply::success("1.2.0"), kReadyToPlay, "v1.2.0 Alpha"},
                      ResumeCase{"update_fails_while_unpacking",
                                 Reply::success(install_status(true, kFolder, "1.0.0")), kHalfway,
                                 "Wird entpackt...", "Wird entpackt...", "50%",
                                 Reply::failure("Entpacken fehlgeschlagen: kein Platz"),
                                 kOffersUpdate, "v1.0.0 Alpha"},
                      ResumeCase{"fails_before_any_progress",
                                 Reply::success(install_status(false, nullptr, nullptr)), nullptr,
                                 nullptr, "Download wird gestartet...", "0%",
                                 Reply::failure("Download-Fehler: 404"), kOffersUpdate,
                                 "v0.0.0 Alpha"}),
    [](const auto& info) { return info.param.name; });

// An install that failed before the page came back is shown as failed; a click retries it into
// the same folder without asking for one.
TEST_F(PageTest, ShowsAnInstallThatFailedBeforeThePageCameBack) {
  const std::string message = "Download-Fehler: Verbindung abgebrochen";
  fake.answer("get_install_state",
              Reply::success(install_state(false, kHalfway, nullptr, nullptr, message)));
  PageHarness& page = open();
  expect_bar(page, kOffersUpdate, false);
  EXPECT_TRUE(wait_text(page, "status-text", "Fehler: " + message));

  fake.answer("get_install_state", Reply::success(nullptr));
  click(page, "action-btn");
  expect_bar(page, kReadyToPlay);
  const std::vector<json> installs = {{{"installPath", kFolder}}};
  EXPECT_EQ(fake.args_of("download_and_install"), installs);
  EXPECT_EQ(page.folder_chooser_calls(), 0);
}

// One that ended well is simply what the install check finds.
TEST_F(PageTest, AnInstallThatEndedWellLeavesTheStartAsItWas) {
  fake.answer("get_install_state",
              Reply::success(install_state(false, kHalfway, nullptr, "1.4.0", nullptr)));
  fake.answer("check_game_installed", Reply::success(install_status(true, kFolder, "1.4.0")));
  PageHarness& page = open();
  expect_bar(page, kReadyToPlay);
  EXPECT_EQ(text_of(page, "card-version"), "v1.4.0 Alpha");
  EXPECT_EQ(fake.calls("check_for_updates"), 1);
}

}  // namespace
}  // namespace murvek::test
