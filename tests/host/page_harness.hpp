#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "host/command_table.hpp"
#include "host/window.hpp"
#include "support/temp_dir.hpp"

namespace murvek::test {

using namespace std::chrono_literals;

struct PageOptions {
  murvek::host::CommandTable commands;
  std::string window_label = "main";
  int width = 1100;
  int height = 700;
  // What the folder chooser answers: a path, or nothing for "cancelled".
  std::optional<std::string> folder_choice = std::nullopt;
};

// The real window, web view, bridge and embedded page, driven from a test.
class PageHarness {
 public:
  explicit PageHarness(PageOptions options);  // returns once the document has loaded
  ~PageHarness();
  PageHarness(const PageHarness&) = delete;
  PageHarness& operator=(const PageHarness&) = delete;

  // Runs `js_body` as the body of an async function in the page and answers its JSON result.
  // A thrown exception or rejected promise becomes std::runtime_error.
  nlohmann::json eval(const std::string& js_body);

  // Polls the JavaScript expression until it is truthy.
  bool wait_for(const std::string& js_condition, std::chrono::milliseconds timeout = 5000ms);

  // Runs `start`, which sends the view to a new document, and then the main loop until that
  // document has loaded. Scripts go to the page only afterwards: one sent while the old document
  // is being replaced may never be answered.
  bool load(const std::function<void()>& start, std::chrono::milliseconds timeout = 10000ms);

  // Runs the GTK main loop for a while.
  void pump(std::chrono::milliseconds duration);

  // A native event, as a command would send it.
  void emit(const std::string& event, const nlohmann::json& payload);

  void resize(int width, int height);
  void screenshot(const std::string& png_path);

  const murvek::AppHandle& app() const { return host_.bridge->app(); }
  const std::filesystem::path& data_dir() const { return data_dir_.path(); }
  int folder_chooser_calls() const { return chooser_->calls; }
  // The options the page passed to the last folder chooser it opened.
  nlohmann::json last_chooser_options() const { return chooser_->last_options; }
  WebKitWebView* view() const { return host_.view; }
  GtkWindow* window() const { return host_.window; }

 private:
  TempDir data_dir_;
  struct Chooser {
    int calls = 0;
    nlohmann::json last_options;
  };
  std::shared_ptr<Chooser> chooser_ = std::make_shared<Chooser>();
  murvek::host::HostWindow host_;
  bool destroyed_ = false;
  int loads_finished_ = 0;
  unsigned long load_handler_ = 0;
};

// Where tests write screenshots for a person to look at.
std::string screenshot_path(const std::string& name);

}  // namespace murvek::test
