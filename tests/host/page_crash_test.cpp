// A web process that keeps crashing: three reloads within a minute, then a message in the
// window that offers a reload now or closing, never a frozen page.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/page_fixture.hpp"

namespace murvek::test {
namespace {

namespace fs = std::filesystem;

// This process's web processes (the page's renderer).
std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    if (ec || !exe.filename().string().starts_with("WebKitWebProcess")) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state;
    pid_t ppid = 0;
    stat >> pid >> comm >> state >> ppid;
    if (ppid == ::getpid()) found.push_back(std::stoi(name));
  }
  return found;
}

GtkMessageDialog* crash_notice(GtkWindow* window) {
  GtkMessageDialog* notice = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) &&
        gtk_window_get_transient_for(GTK_WINDOW(l->data)) == window &&
        gtk_widget_get_visible(GTK_WIDGET(l->data)))
      notice = GTK_MESSAGE_DIALOG(l->data);
  g_list_free(toplevels);
  return notice;
}

std::string notice_text(GtkMessageDialog* notice) {
  gchar* primary = nullptr;
  gchar* secondary = nullptr;
  g_object_get(notice, "text", &primary, "secondary-text", &secondary, nullptr);
  std::string text = std::string(primary ? primary : "") + "\n" + (secondary ? secondary : "");
  g_free(primary);
  g_free(secondary);
  return text;
}

// Kills the page's web process and answers once the view has given up on it.
void crash(PageHarness& page) {
  std::vector<pid_t> running;
  ASSERT_TRUE(pump_until(
      page, [&] { return (running = web_processes()).size() == 1; }, 10s));
  bool terminated = false;
  const gulong handler =
      g_signal_connect(page.view(), "web-process-terminated",
                       G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason,
                                      gpointer flag) { *static_cast<bool*>(flag) = true; }),
                       &terminated);
  ::kill(running[0], SIGKILL);
  ASSERT_TRUE(pump_until(
      page, [&] { return terminated; }, 10s));
  g_signal_handler_disconnect(page.view(), handler);
}

TEST_F(PageTest, AFourthCrashWithinAMinuteAsksInsteadOfFreezing) {
  PageHarness& page = open();
  expect_bar(page, kOffersInstall);

  for (int i = 0; i < 3; ++i) {
    crash(page);
    ASSERT_TRUE(page.wait_for("document.readyState === 'complete'", 20s)) << "reload " << i;
    expect_bar(page, kOffersInstall);
    EXPECT_EQ(crash_notice(page.window()), nullptr);
  }

  crash(page);
  GtkMessageDialog* notice = nullptr;
  ASSERT_TRUE(pump_until(page, [&] { return (notice = crash_notice(page.window())) != nullptr; }));
  EXPECT_EQ(notice_text(notice),
            "Die Anzeige des Launchers ist mehrmals hintereinander abgestürzt.\nSie wird in einer "
            "Minute neu geladen. Eine laufende Installation geht im Hintergrund weiter.");
  page.pump(500ms);
  EXPECT_TRUE(web_processes().empty()) << "reloaded at once a fourth time";

  // The player asks for the reload: the page is back and answers.
  ASSERT_TRUE(page.load([&] { gtk_dialog_response(GTK_DIALOG(notice), 1); }, 20s));
  EXPECT_EQ(crash_notice(page.window()), nullptr);
  ASSERT_TRUE(page.wait_for("document.readyState === 'complete'", 20s));
  expect_bar(page, kOffersInstall);

  // Crashing again within the same minute asks again; closing ends the window.
  crash(page);
  ASSERT_TRUE(pump_until(page, [&] { return (notice = crash_notice(page.window())) != nullptr; }));
  bool closed = false;
  g_signal_connect(page.window(), "destroy",
                   G_CALLBACK(+[](GtkWidget*, gpointer flag) { *static_cast<bool*>(flag) = true; }),
                   &closed);
  gtk_dialog_response(GTK_DIALOG(notice), GTK_RESPONSE_CLOSE);
  EXPECT_TRUE(pump_until(page, [&] { return closed; }));
}

}  // namespace
}  // namespace murvek::test
