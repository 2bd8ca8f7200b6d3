// The host's own operations that the page may call besides the launcher's commands.
#include <filesystem>

#include "common/build_config.hpp"
#include "host/bridge.hpp"
#include "host/permissions.hpp"

namespace murvek::host {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

std::string string_arg(const json& args, const char* key, const std::string& fallback = {}) {
  if (args.is_object() && args.contains(key) && args[key].is_string())
    return args[key].get<std::string>();
  return fallback;
}

bool bool_arg(const json& args, const char* key, bool fallback) {
  if (args.is_object() && args.contains(key) && args[key].is_boolean())
    return args[key].get<bool>();
  return fallback;
}

Reply open_with_desktop(const std::string& op, const std::string& url) {
  if (!url_may_be_opened(url)) return Reply::failure(not_allowed_text(op) + ": " + url);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "unbekannter Fehler";
    g_clear_error(&error);
    return Reply::failure("Öffnen fehlgeschlagen: " + message);
  }
  return Reply::success(nullptr);
}

// GTK wants an existing folder to start in: the nearest one that exists.
std::string existing_folder(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = path;
  while (!p.empty() && !std::filesystem::is_directory(p, ec)) {
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  return p.string();
}

struct ChooserState {
  std::function<void(Reply)> done;
  bool multiple = false;
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<ChooserState*>(data);
  Reply reply = Reply::success(nullptr);
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    ojson chosen = ojson::array();
    for (GSList* f = files; f; f = f->next) {
      chosen.push_back(static_cast<const char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    if (state->multiple)
      reply = Reply::success(chosen);
    else if (!chosen.empty())
      reply = Reply::success(chosen[0]);
  }
  state->done(reply);
  delete state;
  g_object_unref(dialog);
}

struct MessageState {
  std::function<void(Reply)> done;
  std::string op;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<MessageState*>(data);
  bool yes = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
  state->done(state->op == "dialog.message" ? Reply::success(nullptr) : Reply::success(yes));
  delete state;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

void Bridge::run_builtin(const std::string& op, const json& args, Done done) {
  if (op == "event.subscribe") return done(subscribe(args));
  if (op == "event.unsubscribe") return done(unsubscribe(args));
  if (op == "event.emit" || op == "event.emit_to") {
    std::string event = string_arg(args, "event");
    if (event.empty()) return done(Reply::failure("Ungültige Argumente für Befehl " + op));
    json payload = args.contains("payload") ? args["payload"] : json(nullptr);
    emit(event, payload.dump(-1, ' ', false, json::error_handler_t::replace));
    return done(Reply::success(nullptr));
  }
  if (op == "dialog.open") return open_chooser(args, false, std::move(done));
  if (op == "dialog.save") return open_chooser(args, true, std::move(done));
  if (op == "dialog.message" || op == "dialog.ask" || op == "dialog.confirm")
    return message_dialog(op, args, std::move(done));
  if (op == "opener.open_url") return done(open_with_desktop(op, string_arg(args, "url")));
  if (op == "shell.open") return done(open_with_desktop(op, string_arg(args, "path")));
  if (op == "opener.reveal_item_in_dir") {
    std::string path = string_arg(args, "path");
    gchar* uri =
        g_filename_to_uri(std::filesystem::path(path).parent_path().c_str(), nullptr, nullptr);
    bool ok = uri && g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
    g_free(uri);
    return done(ok ? Reply::success(nullptr) : Reply::failure("Öffnen fehlgeschlagen: " + path));
  }
  if (op == "shell.spawn" || op == "shell.execute")  // the list of allowed programs is empty
    return done(Reply::failure("Programm " + string_arg(args, "program") + " ist nicht erlaubt"));
  if (op == "app.name") return done(Reply::success(PRODUCT_NAME));
  if (op == "app.version") return done(Reply::success(LAUNCHER_VERSION));
  if (op == "app.identifier") return done(Reply::success(APP_IDENTIFIER));
  if (op == "app.packaging_type")
    return done(Reply::success(getenv("APPIMAGE") ? "appimage" : "binary"));
  if (op == "app.shell_version") {
    return done(Reply::success(std::to_string(webkit_get_major_version()) + "." +
                               std::to_string(webkit_get_minor_version()) + "." +
                               std::to_string(webkit_get_micro_version())));
  }
  if (op.starts_with("window.")) return done(window_query(op));
  if (op == "webview.list")
    return done(Reply::success(ojson::array({{{"label", window_label()}}})));
  if ((op == "webview.size" || op == "webview.position") && view_) {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
    return done(op == "webview.size" ? Reply::success({{"width", a.width}, {"height", a.height}})
                                     : Reply::success({{"x", a.x}, {"y", a.y}}));
  }
  if (op == "webview.toggle_devtools") {
    // Developer tools stay as the web view's defaults have them (off).
    return done(Reply::success(nullptr));
  }
  done(Reply::failure(not_found_text(op)));
}

Reply Bridge::window_query(const std::string& op) {
  if (!window_) return Reply::failure(not_found_text(op));
  GtkWindow* w = window_;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  if (op == "window.title")
    return Reply::success(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
  if (op == "window.inner_size" || op == "window.outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    return Reply::success({{"width", width}, {"height", height}});
  }
  if (op == "window.inner_position" || op == "window.outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(w, &x, &y);
    return Reply::success({{"x", x}, {"y", y}});
  }
  if (op == "window.scale_factor")
    return Reply::success(gtk_widget_get_scale_factor(GTK_WIDGET(w)));
  if (op == "window.is_maximized") return Reply::success(gtk_window_is_maximized(w) != FALSE);
  if (op == "window.is_minimized") return Reply::success((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (op == "window.is_fullscreen")
    return Reply::success((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (op == "window.is_focused") return Reply::success(gtk_window_is_active(w) != FALSE);
  if (op == "window.is_visible")
    return Reply::success(gtk_widget_is_visible(GTK_WIDGET(w)) != FALSE);
  if (op == "window.is_resizable") return Reply::success(gtk_window_get_resizable(w) != FALSE);
  if (op == "window.is_decorated") return Reply::success(gtk_window_get_decorated(w) != FALSE);
  if (op == "window.toggle_maximize") {
    if (gtk_window_is_maximized(w))
      gtk_window_unmaximize(w);
    else
      gtk_window_maximize(w);
    return Reply::success(nullptr);
  }
  return Reply::failure(not_found_text(op));
}

void Bridge::open_chooser(const json& args, bool save, Done done) {
  std::string title = string_arg(args, "title", save ? "Speichern" : "Öffnen");
  std::string start = string_arg(args, "defaultPath");
  if (!save && options_.folder_chooser) {
    auto chosen = options_.folder_chooser(args);
    return done(chosen ? Reply::success(*chosen) : Reply::success(nullptr));
  }
  bool directory = bool_arg(args, "directory", false);
  bool multiple = !save && bool_arg(args, "multiple", false);
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), window_, action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  if (!start.empty()) {
    std::string folder = existing_folder(
        directory || save ? start : std::filesystem::path(start).parent_path().string());
    if (!folder.empty())
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
    if (save)
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog),
                                        std::filesystem::path(start).filename().c_str());
  }
  auto* state = new ChooserState{std::move(done), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), state);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void Bridge::message_dialog(const std::string& op, const json& args, Done done) {
  std::string text = string_arg(args, "message");
  std::string title = string_arg(args, "title", PRODUCT_NAME);
  GtkButtonsType buttons = op == "dialog.ask"       ? GTK_BUTTONS_YES_NO
                           : op == "dialog.confirm" ? GTK_BUTTONS_OK_CANCEL
                                                    : GTK_BUTTONS_OK;
  GtkMessageType type = op == "dialog.message" ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION;
  GtkWidget* dialog =
      gtk_message_dialog_new(window_, GTK_DIALOG_MODAL, type, buttons, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  auto* state = new MessageState{std::move(done), op};
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), state);
  gtk_widget_show(dialog);
}

}  // namespace murvek::host
