#pragma once

// Shared pieces of the page tests: a scripted stand-in for the launcher's commands and a few
// readers of the page's bottom bar.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/command_table.hpp"
#include "host/page_harness.hpp"

namespace murvek::test {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;
using host::Reply;

inline ordered_json install_status(bool installed, json path, json version) {
  ordered_json s;
  s["installed"] = installed;
  s["path"] = path;
  s["version"] = version;
  return s;
}

inline ordered_json update_info(bool available, const std::string& current,
                                const std::string& latest) {
  ordered_json u;
  u["update_available"] = available;
  u["current_version"] = current;
  u["latest_version"] = latest;
  return u;
}

// The launcher's twelve commands with their real names and kinds but scripted answers. Each call
// is logged; a held command waits (on its worker thread) until the test releases a reply.
class FakeLauncher {
 public:
  using Action = std::function<void(const AppHandle& app, const json& args)>;

  FakeLauncher() : state_(std::make_shared<State>()) {
    answer("check_game_installed", Reply::success(install_status(false, nullptr, nullptr)));
    answer("check_for_updates", Reply::success(update_info(false, "1.0.0", "1.0.0")));
    answer("check_launcher_update", Reply::success(update_info(false, "0.1.2", "0.1.2")));
    answer("get_launcher_version", Reply::success("0.1.2"));
    answer("get_default_install_path",
           Reply::success("/home/user/Dokumente/Murvek Games/MurvekLite"));
    answer("download_and_install", Reply::success("1.2.0"));
    answer("launch_game", Reply::success(nullptr));
    answer("update_launcher", Reply::success(nullptr));
    answer("get_install_state", Reply::success(nullptr));
  }

  // Every later call of `command` answers `reply`.
  void answer(const std::string& command, Reply reply) {
    std::lock_guard lock(state_->mutex);
    state_->replies[command] = std::move(reply);
  }

  // Runs before the answer on every call, e.g. to send events from the command's thread.
  void before(const std::string& command, Action action) {
    std::lock_guard lock(state_->mutex);
    state_->actions[command] = std::move(action);
  }

  // Later calls of `command` wait for release(); the command must then run asynchronously.
  void hold(const std::string& command) {
    std::lock_guard lock(state_->mutex);
    state_->held.insert(command);
  }

  void release(const std::string& command, Reply reply) {
    {
      std::lock_guard lock(state_->mutex);
      state_->released[command].push_back(std::move(reply));
    }
    state_->wake.notify_all();
  }

  // Lets every waiting call end so that no worker outlives the test.
  void release_all() {
    {
      std::lock_guard lock(state_->mutex);
      state_->closing = true;
    }
    state_->wake.notify_all();
  }

  int calls(const std::string& command) const {
    std::lock_guard lock(state_->mutex);
    int n = 0;
    for (const auto& [name, args] : state_->log) n += name == command;
    return n;
  }

  std::vector<json> args_of(const std::string& command) const {
    std::lock_guard lock(state_->mutex);
    std::vector<json> out;
    for (const auto& [name, args] : state_->log)
      if (name == command) out.push_back(args);
    return out;
  }

  std::vector<std::string> order() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    for (const auto& entry : state_->log) out.push_back(entry.first);
    return out;
  }

  // The real table's rows with scripted bodies; `async` turns the named rows asynchronous so a
  // test can hold them without blocking the window.
  host::CommandTable table(const std::set<std::string>& async = {}) const {
    host::CommandTable rows = host::launcher_commands("https://127.0.0.1:9/downloads");
    for (auto& row : rows) {
      if (async.count(row.name)) row.kind = host::CommandKind::Async;
      row.body = [state = state_, name = row.name](const AppHandle& app, const json& args) {
        return state->run(name, app, args);
      };
    }
    return rows;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::map<std::string, Reply> replies;
    std::map<std::string, Action> actions;
    std::set<std::string> held;
    std::map<std::string, std::deque<Reply>> released;
    std::vector<std::pair<std::string, json>> log;
    bool closing = false;

    Reply run(const std::string& name, const AppHandle& app, const json& args) {
      Action action;
      {
        std::lock_guard lock(mutex);
        log.emplace_back(name, args);
        if (auto it = actions.find(name); it != actions.end()) action = it->second;
      }
      if (action) action(app, args);
      std::unique_lock lock(mutex);
      if (held.count(name)) {
        wake.wait(lock, [&] { return closing || !released[name].empty(); });
        if (released[name].empty()) return Reply::failure("test ended");
        Reply reply = std::move(released[name].front());
        released[name].pop_front();
        return reply;
      }
      return replies.at(name);
    }
  };
  std::shared_ptr<State> state_;
};

// Quotes a text as a JavaScript string literal.
inline std::string js_text(const std::string& text) { return json(text).dump(); }

inline std::string text_of(PageHarness& page, const std::string& id) {
  return page.eval("return document.getElementById(" + js_text(id) + ").textContent;")
      .get<std::string>();
}

inline std::string class_of(PageHarness& page, const std::string& id) {
  return page.eval("return document.getElementById(" + js_text(id) + ").className;")
      .get<std::string>();
}

inline bool wait_text(PageHarness& page, const std::string& id, const std::string& text,
                      std::chrono::milliseconds timeout = 5000ms) {
  return page.wait_for(
      "document.getElementById(" + js_text(id) + ")?.textContent === " + js_text(text), timeout);
}

inline void click(PageHarness& page, const std::string& id) {
  page.eval("document.getElementById(" + js_text(id) + ").click(); return null;");
}

// What the bottom bar shows: the button's text and classes, the status light's classes, the
// status text, and whether the progress group is on screen.
struct BottomBar {
  std::string button_text, button_class, light_class, status_text;
  bool progress_shown = false;
};

inline const BottomBar kOffersInstall = {"INSTALLIEREN", "play-btn install",
                                         "status-dot not-installed", "Spiel nicht installiert"};
inline const BottomBar kDownloading = {"LÄDT...", "play-btn disabled", "status-dot downloading",
                                       "Download wird gestartet...", true};
inline const BottomBar kReadyToPlay = {"SPIELEN", "play-btn", "status-dot ready", "Spiel bereit"};
// Shown both for an update from the server and after a failed install (a click retries).
inline const BottomBar kOffersUpdate = {"AKTUALISIEREN", "play-btn update",
                                        "status-dot update-available", "Update verfügbar"};
inline const BottomBar kStarting = {"STARTET...", "play-btn disabled", "status-dot",
                                    "Spiel wird gestartet..."};

// Waits until the button shows `bar`'s text, then checks the classes, the progress group (as
// laid out) and the status text unless another text is expected to have replaced it.
inline void expect_bar(PageHarness& page, const BottomBar& bar, bool check_status = true) {
  ASSERT_TRUE(wait_text(page, "action-btn", bar.button_text))
      << bar.button_text << ": button shows " << text_of(page, "action-btn");
  EXPECT_EQ(class_of(page, "action-btn"), bar.button_class) << bar.button_text;
  EXPECT_EQ(class_of(page, "status-dot"), bar.light_class) << bar.button_text;
  EXPECT_EQ(page.eval("return getComputedStyle(document.getElementById('progress-container'))"
                      ".display;"),
            bar.progress_shown ? "flex" : "none")
      << bar.button_text;
  if (check_status) {
    EXPECT_EQ(text_of(page, "status-text"), bar.status_text) << bar.button_text;
  }
}

// Records the page's console.error lines in window.__errors (the page's own world).
inline void capture_console_errors(PageHarness& page) {
  page.eval(
      "window.__errors = []; const original = console.error;"
      "console.error = (...args) => { window.__errors.push(args.map(String)); "
      "original.apply(console, args); }; return null;");
}

inline json console_errors(PageHarness& page) { return page.eval("return window.__errors;"); }

// Runs the main loop until `done` holds or the time is up.
inline bool pump_until(PageHarness& page, const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    page.pump(10ms);
  }
  return true;
}

// A picture for a person to look at, taken once the 0.3 s transitions have run out. With
// MURVEK_STILL_SCREENSHOTS set, two runs give the same pixels: the particles take fixed places
// and every endless animation is held at the same moment while the picture is taken.
inline void snapshot(PageHarness& page, const std::string& name) {
  page.pump(500ms);
  const bool still = std::getenv("MURVEK_STILL_SCREENSHOTS") != nullptr;
  if (still) {
    page.eval(R"JS(
      let seed = 1;
      const next = () => (seed = (seed * 48271) % 2147483647) / 2147483647;
      for (const p of document.querySelectorAll(".particle")) {
        const size = 2 + next() * 4;
        Object.assign(p.style, { width: size + "px", height: size + "px",
          left: next() * 100 + "%", bottom: next() * 20 + "%",
          animationDelay: next() * 8 + "s", animationDuration: 6 + next() * 6 + "s" });
      }
      getComputedStyle(document.body).color;  // the new timings apply before the hold
      for (const a of document.getAnimations()) {
        if (a instanceof CSSTransition) { a.finish(); continue; }
        a.pause();
        a.currentTime = 5000;
      }
      return null;)JS");
    page.pump(100ms);
  }
  page.screenshot(screenshot_path("page_" + name));
  if (still) page.eval("for (const a of document.getAnimations()) a.play(); return null;");
}

// One page per test, on a scripted launcher; held calls are let go before the page closes.
class PageTest : public ::testing::Test {
 protected:
  // Opens the page on the scripted launcher with the settings below.
  PageHarness& open() {
    PageOptions options;
    options.commands = fake.table(async_commands);
    options.folder_choice = folder_choice;
    options.width = width;
    options.height = height;
    options.window_label = window_label;
    page_ = std::make_unique<PageHarness>(std::move(options));
    return *page_;
  }

  void TearDown() override {
    fake.release_all();
    page_.reset();
  }

  FakeLauncher fake;
  std::set<std::string> async_commands;      // run asynchronously so that they can be held
  std::optional<std::string> folder_choice;  // what the chooser answers; nothing = cancelled
  int width = 1100, height = 700;
  std::string window_label = "main";  // another label gets no built-ins, events included

 private:
  std::unique_ptr<PageHarness> page_;
};

// Parameterised cases print as their name (gtest's listing and failure messages), not as the
// bytes of their value. In the anonymous namespace of each test file, where the cases live.
namespace {
template <class Case>
requires requires(const Case& c) { std::string(c.name); }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
}  // namespace

}  // namespace murvek::test
