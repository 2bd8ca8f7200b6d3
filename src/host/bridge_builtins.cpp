// The host's own operations that the page may call besides the launcher's commands.
#include <filesystem>
#include <span>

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

std::span<const Bridge::Builtin> Bridge::builtins() {
  using P = Permission;
  constexpr BuiltinHandler refused = nullptr;
  constexpr BuiltinHandler query = [](Bridge& self, const std::string& op, const json&, Done done) {
    done(self.window_query(op));
  };
  constexpr BuiltinHandler emit = [](Bridge& self, const std::string& op, const json& args,
                                     Done done) {
    std::string event = string_arg(args, "event");
    if (event.empty()) return done(Reply::failure("Ungültige Argumente für Befehl " + op));
    json payload = args.contains("payload") ? args["payload"] : json(nullptr);
    self.emit(event, payload.dump(-1, ' ', false, json::error_handler_t::replace));
    done(Reply::success(nullptr));
  };
  constexpr BuiltinHandler message = [](Bridge& self, const std::string& op, const json& args,
                                        Done done) {
    self.message_dialog(op, args, std::move(done));
  };
  constexpr BuiltinHandler spawn = [](Bridge&, const std::string&, const json& args, Done done) {
    // The list of allowed programs is empty.
    done(Reply::failure("Programm " + string_arg(args, "program") + " ist nicht erlaubt"));
  };
  constexpr BuiltinHandler view_box = [](Bridge& self, const std::string& op, const json&,
                                         Done done) {
    if (!self.view_) return done(Reply::failure(not_found_text(op)));
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(self.view_), &a);
    done(op == "webview.size" ? Reply::success({{"width", a.width}, {"height", a.height}})
                              : Reply::success({{"x", a.x}, {"y", a.y}}));
  };

  static const Builtin table[] = {
      // events
      {"event.subscribe", P::Allowed,
       [](Bridge& self, const std::string&, const json& args, Done done) {
         done(self.subscribe(args));
       }},
      {"event.unsubscribe", P::Allowed,
       [](Bridge& self, const std::string&, const json& args, Done done) {
         done(self.unsubscribe(args));
       }},
      {"event.emit", P::Allowed, emit},
      {"event.emit_to", P::Allowed, emit},
      // application information
      {"app.name", P::Allowed,
       [](Bridge&, const std::string&, const json&, Done done) {
         done(Reply::success(PRODUCT_NAME));
       }},
      {"app.version", P::Allowed,
       [](Bridge&, const std::string&, const json&, Done done) {
         done(Reply::success(LAUNCHER_VERSION));
       }},
      {"app.identifier", P::Allowed,
       [](Bridge&, const std::string&, const json&, Done done) {
         done(Reply::success(APP_IDENTIFIER));
       }},
      {"app.packaging_type", P::Allowed,
       [](Bridge&, const std::string&, const json&, Done done) {
         done(Reply::success(getenv("APPIMAGE") ? "appimage" : "binary"));
       }},
      {"app.shell_version", P::Allowed,
       [](Bridge&, const std::string&, const json&, Done done) {
         done(Reply::success(std::to_string(webkit_get_major_version()) + "." +
                             std::to_string(webkit_get_minor_version()) + "." +
                             std::to_string(webkit_get_micro_version())));
       }},
      {"app.show", P::Refused, refused},
      {"app.hide", P::Refused, refused},
      {"app.set_theme", P::Refused, refused},
      {"app.set_dock_visibility", P::Refused, refused},
      {"app.default_window_icon", P::Refused, refused},
      {"app.list_data_stores", P::Refused, refused},
      {"app.remove_data_store", P::Refused, refused},
      // windows: queries and the maximize toggle only
      {"window.title", P::Allowed, query},
      {"window.inner_size", P::Allowed, query},
      {"window.outer_size", P::Allowed, query},
      {"window.inner_position", P::Allowed, query},
      {"window.outer_position", P::Allowed, query},
      {"window.scale_factor", P::Allowed, query},
      {"window.is_maximized", P::Allowed, query},
      {"window.is_minimized", P::Allowed, query},
      {"window.is_fullscreen", P::Allowed, query},
      {"window.is_focused", P::Allowed, query},
      {"window.is_visible", P::Allowed, query},
      {"window.is_resizable", P::Allowed, query},
      {"window.is_decorated", P::Allowed, query},
      {"window.toggle_maximize", P::Allowed, query},
      {"window.create", P::Refused, refused},
      {"window.close", P::Refused, refused},
      {"window.destroy", P::Refused, refused},
      {"window.show", P::Refused, refused},
      {"window.hide", P::Refused, refused},
      {"window.set_size", P::Refused, refused},
      {"window.set_min_size", P::Refused, refused},
      {"window.set_max_size", P::Refused, refused},
      {"window.set_position", P::Refused, refused},
      {"window.center", P::Refused, refused},
      {"window.minimize", P::Refused, refused},
      {"window.maximize", P::Refused, refused},
      {"window.unmaximize", P::Refused, refused},
      {"window.set_fullscreen", P::Refused, refused},
      {"window.set_title", P::Refused, refused},
      {"window.set_resizable", P::Refused, refused},
      {"window.set_decorations", P::Refused, refused},
      {"window.set_always_on_top", P::Refused, refused},
      {"window.start_dragging", P::Refused, refused},
      {"window.request_user_attention", P::Refused, refused},
      // web views
      {"webview.list", P::Allowed,
       [](Bridge& self, const std::string&, const json&, Done done) {
         done(Reply::success(ojson::array({{{"label", self.window_label()}}})));
       }},
      {"webview.position", P::Allowed, view_box},
      {"webview.size", P::Allowed, view_box},
      // Developer tools stay as the web view's defaults have them (off).
      {"webview.toggle_devtools", P::Allowed,
       [](Bridge&, const std::string&, const json&, Done done) { done(Reply::success(nullptr)); }},
      {"webview.create", P::Refused, refused},
      {"webview.close", P::Refused, refused},
      {"webview.show", P::Refused, refused},
      {"webview.hide", P::Refused, refused},
      {"webview.set_size", P::Refused, refused},
      {"webview.set_position", P::Refused, refused},
      {"webview.set_zoom", P::Refused, refused},
      {"webview.set_focus", P::Refused, refused},
      {"webview.reparent", P::Refused, refused},
      {"webview.print", P::Refused, refused},
      {"webview.set_background_color", P::Refused, refused},
      {"webview.set_auto_resize", P::Refused, refused},
      {"webview.clear_browsing_data", P::Refused, refused},
      // native dialogs
      {"dialog.open", P::Allowed,
       [](Bridge& self, const std::string&, const json& args, Done done) {
         self.open_chooser(args, false, std::move(done));
       }},
      {"dialog.save", P::Allowed,
       [](Bridge& self, const std::string&, const json& args, Done done) {
         self.open_chooser(args, true, std::move(done));
       }},
      {"dialog.message", P::Allowed, message},
      {"dialog.ask", P::Allowed, message},
      {"dialog.confirm", P::Allowed, message},
      // opening with the desktop
      {"opener.open_url", P::Allowed,
       [](Bridge&, const std::string& op, const json& args, Done done) {
         done(open_with_desktop(op, string_arg(args, "url")));
       }},
      {"opener.reveal_item_in_dir", P::Allowed,
       [](Bridge&, const std::string&, const json& args, Done done) {
         std::string path = string_arg(args, "path");
         gchar* uri =
             g_filename_to_uri(std::filesystem::path(path).parent_path().c_str(), nullptr, nullptr);
         bool ok = uri && g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
         g_free(uri);
         done(ok ? Reply::success(nullptr) : Reply::failure("Öffnen fehlgeschlagen: " + path));
       }},
      {"opener.open_path", P::Refused, refused},
      // shell: opening an address, and spawning against an empty allow list
      {"shell.open", P::Allowed,
       [](Bridge&, const std::string& op, const json& args, Done done) {
         done(open_with_desktop(op, string_arg(args, "path")));
       }},
      {"shell.spawn", P::Allowed, spawn},
      {"shell.execute", P::Allowed, spawn},
      {"shell.kill", P::Refused, refused},
      {"shell.stdin_write", P::Refused, refused},
  };
  return table;
}

const Bridge::Builtin* Bridge::find_builtin(const std::string& op) {
  for (const Builtin& b : builtins())
    if (b.name == op) return &b;
  return nullptr;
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
