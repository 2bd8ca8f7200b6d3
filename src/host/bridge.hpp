#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/app_handle.hpp"
#include "host/command_table.hpp"

namespace murvek::host {

// Answers the folder chooser without a dialog: the chosen path, or nothing for cancel.
using FolderChooser = std::function<std::optional<std::string>(const nlohmann::json& options)>;

struct BridgeOptions {
  std::string window_label = "main";
  CommandTable commands;
  std::optional<std::filesystem::path> data_dir_override;  // tests
  FolderChooser folder_chooser;                            // tests
};

// Carries calls from one web view's page to the command table and built-in operations, and
// events back. Lives on the GTK main thread; emit() may be called from any thread.
class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  static std::shared_ptr<Bridge> attach(BridgeOptions options, GtkWindow* window,
                                        WebKitWebView* view,
                                        WebKitUserContentManager* content_manager);
  ~Bridge();

  const AppHandle& app() const { return *app_; }
  const std::string& window_label() const { return options_.window_label; }

  // Queues an event for every current listener of `event`; dropped when nobody listens.
  void emit(const std::string& event, std::string payload_json);

  // The view is going away: nothing is delivered any more.
  void detach();

  // The page's listeners, for the event built-ins.
  Reply subscribe(const nlohmann::json& args);
  Reply unsubscribe(const nlohmann::json& args);

 private:
  explicit Bridge(BridgeOptions options);

  struct Pending;  // one call's reply channel

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  void dispatch(const std::string& text, std::shared_ptr<Pending> pending);
  bool launcher_content() const;

  void queue_reply(std::shared_ptr<Pending> pending, Reply reply);
  void schedule_flush(bool reply);
  void flush();

  BridgeOptions options_;
  std::optional<AppHandle> app_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_manager_ = nullptr;
  gulong message_signal_ = 0;
  gulong load_signal_ = 0;

  struct Listener {
    std::uint64_t subscription;
    std::uint64_t handler;
  };
  struct Item {  // an event for listeners, or a task's reply, kept in order
    std::string event;
    std::string payload;
    std::shared_ptr<Pending> pending;
    Reply reply;
  };
  std::mutex mutex_;  // guards everything below
  std::map<std::string, std::vector<Listener>> listeners_;
  std::uint64_t next_subscription_ = 1;
  std::vector<Item> queue_;
  bool flush_soon_ = false;   // a flush runs at the next turn of the main loop
  bool flush_later_ = false;  // a flush waits for the pace of events
  std::chrono::steady_clock::time_point last_flush_{};
  bool detached_ = false;
};

}  // namespace murvek::host
